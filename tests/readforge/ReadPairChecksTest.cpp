/*
 * Unit tests for the read-pair checks: validation order and which errors are critical,
 * single-nucleotide frequency, reverse complement, the KMP prefix table, mismatch-tolerant search
 * against brute force, entropy, and the R1/R2 overlap cut.
 */
#include <gtest/gtest.h>

#include <random>

#include "ReadPairChecks.h"

namespace {

klibpp::KSeq record(std::string name, std::string seq, std::string qual) {
    klibpp::KSeq r;
    r.name = std::move(name);
    r.seq = std::move(seq);
    r.qual = std::move(qual);
    return r;
}

TEST(ReadPairChecks, ValidateReportsFirstFailingTest) {
    struct Row {
        fastx_parser::ReadPair pair;
        bool checkNames;
        ReadPairErrorType type;
        std::string text;
    };
    // Each row breaks the earliest check it reaches; row one also has an empty R2 quality but
    // reports the empty R1 sequence. The text is the failing read's name, or a message for a name
    // mismatch.
    const std::vector<Row> rows = {
        {{record("a", "", "II"), record("b", "AC", "")}, false, READ_PAIR_EMPTY_R1_SEQUENCE, "a"},
        {{record("a", "AC", "II"), record("b", "", "II")}, false, READ_PAIR_EMPTY_R2_SEQUENCE, "b"},
        {{record("a", "AC", ""), record("b", "AC", "II")}, false, READ_PAIR_EMPTY_R1_QUALITY, "a"},
        {{record("a", "AC", "II"), record("b", "AC", "")}, false, READ_PAIR_EMPTY_R2_QUALITY, "b"},
        {{record("a", "ACG", "II"), record("b", "AC", "II")}, false, READ_PAIR_R1_LENGTH_MISMATCH, "a"},
        {{record("a", "AC", "II"), record("b", "A", "II")}, false, READ_PAIR_R2_LENGTH_MISMATCH, "b"},
        {{record("a/1", "AC", "II"), record("a/2", "AC", "II")},
         true,
         READ_PAIR_NAME_MISMATCH,
         "R1-name (a/1) != R2-name (a/2)"},
    };
    for (const Row& row : rows) {
        ReadPairErrorSlot slot{READ_PAIR_NO_ERROR, ""};
        EXPECT_FALSE(validateReadPair(row.pair, slot, row.checkNames));
        EXPECT_EQ(slot.first, row.type);
        EXPECT_EQ(slot.second, row.text);
    }
    // A passing pair leaves the slot exactly as it was.
    ReadPairErrorSlot slot{READ_PAIR_EMPTY_R1_QUALITY, "kept"};
    EXPECT_TRUE(validateReadPair({record("a/1", "AC", "II"), record("a/2", "AC", "II")}, slot, false));
    EXPECT_EQ(slot.second, "kept");
    for (ReadPairErrorType type : {READ_PAIR_PARSER_EXCEPTION, READ_PAIR_R1_LENGTH_MISMATCH,
                                   READ_PAIR_R2_LENGTH_MISMATCH, READ_PAIR_NAME_MISMATCH}) {
        EXPECT_TRUE(isCriticalReadPairError(type));
    }
    // Empty fields are not critical, while parser, length and name errors are.
    EXPECT_FALSE(isCriticalReadPairError(READ_PAIR_EMPTY_R2_QUALITY));
}

TEST(ReadPairChecks, SingleNucleotideFrequency) {
    std::string read(67, 'C');
    std::fill(read.begin(), read.begin() + 36, 'A');
    // 36 A out of 67 bases is about 0.537, below 0.55.
    EXPECT_FALSE(singleNucleotideFrequencyMaxGreaterThanEqualToThreshold(read, 0.55));
    read[36] = 'a';
    // The lowercase 'a' counts as A: 37/67 ≈ 0.552 ≥ 0.55. The next check shows that equality with
    // the threshold also counts.
    EXPECT_TRUE(singleNucleotideFrequencyMaxGreaterThanEqualToThreshold(read, 0.55));
    EXPECT_TRUE(singleNucleotideFrequencyMaxGreaterThanEqualToThreshold("ACGT", 0.25));
    // An empty read never reaches the threshold, even at 0, while non-ACGT letters still pass a
    // threshold of 0.
    EXPECT_FALSE(singleNucleotideFrequencyMaxGreaterThanEqualToThreshold("", 0.0));
    EXPECT_TRUE(singleNucleotideFrequencyMaxGreaterThanEqualToThreshold("XYZ", 0.0));
}

TEST(ReadPairChecks, ReverseComplement) {
    // Letters are complemented in upper case and reversed; anything outside ACGT becomes N.
    EXPECT_EQ(reverseComplement("acgtx"), "NACGT");
    EXPECT_EQ(reverseComplement(""), "");
}

TEST(ReadPairChecks, KmpTable) {
    std::vector<int64_t> table;
    kmp_table("AAAA", table);
    // The table has one more entry than the pattern, and -1 always sits first.
    EXPECT_EQ(table, (std::vector<int64_t>{-1, -1, -1, -1, 3}));
    kmp_table("ABAB", table);
    EXPECT_EQ(table, (std::vector<int64_t>{-1, 0, -1, 0, 2}));
    kmp_table("A", table);
    EXPECT_EQ(table, (std::vector<int64_t>{-1, 0}));
    kmp_table("", table);
    EXPECT_EQ(table, (std::vector<int64_t>{-1}));
}

using Hits = std::vector<std::pair<int64_t, int64_t>>;

TEST(ReadPairChecks, KmpWithMismatchesExamples) {
    // Hits are (mismatch count, start) pairs, and overlapping matches are all reported.
    EXPECT_EQ(kmp_strstr_mismatch("AAAAA", "AAA", 0), (Hits{{0, 0}, {0, 1}, {0, 2}}));
    // ACGA differs from ACGT only in its last letter, so it matches at 0 and 4 with one mismatch
    // each.
    EXPECT_EQ(kmp_strstr_mismatch("ACGTACGT", "ACGA", 1), (Hits{{1, 0}, {1, 4}}));
    EXPECT_TRUE(kmp_strstr_mismatch("", "A", 1).empty());
    EXPECT_TRUE(kmp_strstr_mismatch("ACGT", "", 1).empty());
}

// The caller must keep start + pattern length within the text.
int64_t mismatchesAt(const std::string& text, const std::string& pattern, size_t start) {
    int64_t count = 0;
    for (size_t t = 0; t < pattern.size(); ++t) {
        count += text[start + t] != pattern[t];
    }
    return count;
}

// Every reported hit is a real alignment with the reported count; with k = 0 the hits are exactly
// the occurrences a brute-force scan finds.
TEST(ReadPairChecks, KmpWithMismatchesAgainstBruteForce) {
    std::mt19937 random(11);
    // A three-letter alphabet makes chance matches more frequent in short strings.
    const std::string alphabet = "ACG";
    auto draw = [&](size_t length) {
        std::string s(length, 'A');
        for (char& c : s) c = alphabet[random() % alphabet.size()];
        return s;
    };
    for (int trial = 0; trial < 3000; ++trial) {
        const std::string text = draw(1 + random() % 20);
        const std::string pattern = draw(1 + random() % 5);
        const uint64_t k = random() % 3;
        const Hits hits = kmp_strstr_mismatch(text, pattern, k);
        // Pairs sort by count, then start.
        EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end()));
        for (const auto& [count, start] : hits) {
            ASSERT_GE(start, 0);
            ASSERT_LE(start + pattern.size(), text.size());
            EXPECT_EQ(count, mismatchesAt(text, pattern, static_cast<size_t>(start)))
                << text << " " << pattern << " " << k;
            EXPECT_LE(count, static_cast<int64_t>(k));
        }
        // Only with k = 0 is the hit list compared as a complete set.
        if (k == 0) {
            Hits expected;
            for (size_t s = 0; s + pattern.size() <= text.size(); ++s) {
                if (mismatchesAt(text, pattern, s) == 0) expected.emplace_back(0, s);
            }
            EXPECT_EQ(hits, expected) << text << " " << pattern;
        }
    }
}

TEST(ReadPairChecks, Entropy) {
    EXPECT_DOUBLE_EQ(computeEntropy(4, "AACC"), 1.0);
    // A length of 0 or a null pointer gives -1; lowercase input scores like uppercase.
    EXPECT_DOUBLE_EQ(computeEntropy(0, "A"), -1.0);
    EXPECT_DOUBLE_EQ(computeEntropy(3, nullptr), -1.0);
    EXPECT_DOUBLE_EQ(computeEntropy(4, "acgt"), 2.0);
    EXPECT_DOUBLE_EQ(computeEntropy(4, "ACGT"), 2.0);
    EXPECT_DOUBLE_EQ(computeEntropy(5, "GGGGG"), 0.0);
}

std::string randomBases(std::mt19937& random, size_t length) {
    std::string s(length, 'A');
    for (char& c : s) c = "ACGT"[random() % 4];
    return s;
}

TEST(ReadPairChecks, OverlapOfShortR1IsNotSearched) {
    // An R1 of 59 bases, shorter than the 60 passed third, is not searched and returns {0, -1}.
    EXPECT_EQ(overlapSequences(std::string(59, 'A'), std::string(80, 'C'), 60, 25, 0.1, 0.03),
              (std::pair<int64_t, int64_t>{0, -1}));
}

TEST(ReadPairChecks, OverlapFindsR2ReadingIntoTheBeadRegion) {
    // A short insert: R2 reads through the insert and into the reverse complement of the bead
    // region, so its reverse complement starts inside R1's cell-label region.
    std::mt19937 random(5);
    const std::string bead = randomBases(random, 60);
    const std::string insert = randomBases(random, 30);
    const std::string r1 = bead + insert;                                // 90 bases
    // R2 is the reverse complement of R1 positions 20 to 89, 70 bases; its first 30 bases are the
    // reverse-complemented insert.
    const std::string r2 = reverseComplement(bead.substr(20) + insert);  // rc of R1 from position 20
    const auto [first, second] = overlapSequences(r1, r2, 60, 25, 0.1, 0.03);
    // R2 keeps only its genomic part: everything past the bead region is cut.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 30);
}

TEST(ReadPairChecks, OverlapLeavesUnrelatedReadsAlone) {
    std::mt19937 random(9);
    for (int trial = 0; trial < 50; ++trial) {
        // Random 90-base pairs share no overlap, so every result must be {0, -1}.
        const auto result = overlapSequences(randomBases(random, 90), randomBases(random, 90), 60, 25, 0.1, 0.03);
        EXPECT_EQ(result, (std::pair<int64_t, int64_t>{0, -1}));
    }
}

}  // namespace
