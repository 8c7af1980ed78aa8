/*
 * Tests the read trimmers: adapter and primer removal from R2 (trimAdaptersR2), the anchored 5′
 * primer trim (trim5pAdapter), and 3′ quality trimming at threshold 20. Reads carry an all-'I'
 * quality, so only the sequence decides the adapter cases, and quality and sequence must stay the
 * same length after every trim.
 */
#include <gtest/gtest.h>

#include "Constants.h"
#include "Trimmer.h"

namespace {

const std::string FIFTY = "GATTACAGGTCCATGCAAGTCGTTGACCATGGCAATCGGATCCTTAGCAA";

// The quality string is all 'I', one character per base.
klibpp::KSeq read(const std::string& seq) {
    klibpp::KSeq r;
    r.name = "r";
    r.seq = seq;
    r.qual = std::string(seq.size(), 'I');
    return r;
}

// Always a mismatch: 'A' becomes 'C', and any other base becomes 'A'.
std::string substitute(std::string text, size_t position) {
    text[position] = text[position] == 'A' ? 'C' : 'A';
    return text;
}

TEST(Trimmer, R2AdapterRows) {
    struct Row {
        std::string input;
        std::string expected;
    };
    // The rows show that the forward TSO is trimmed with one substitution but kept with two. A
    // reverse TSO at the end is cut. A 15-base read with no adapter is unchanged. The primer found
    // after base 10 removes everything from there on, leaving the first 10 bases.
    const std::vector<Row> rows = {
        {STRING_ADAPTER_TSO1_FORWARD + FIFTY, FIFTY},
        {substitute(STRING_ADAPTER_TSO1_FORWARD, 8) + FIFTY, FIFTY},
        {substitute(substitute(STRING_ADAPTER_TSO1_FORWARD, 3), 12) + FIFTY,
         substitute(substitute(STRING_ADAPTER_TSO1_FORWARD, 3), 12) + FIFTY},
        {FIFTY + STRING_ADAPTER_TSO1_REVERSE, FIFTY},
        {"ACGTACGTACGTACG", "ACGTACGTACGTACG"},
        {FIFTY.substr(0, 10) + STRING_ADAPTER_5_PRIME_PRIMER + FIFTY.substr(10, 20) + STRING_ADAPTER_5_PRIME_PRIMER,
         FIFTY.substr(0, 10)},
    };
    for (const Row& row : rows) {
        klibpp::KSeq r2 = read(row.input);
        trimAdaptersR2(r2);
        EXPECT_EQ(r2.seq, row.expected) << row.input;
        EXPECT_EQ(r2.qual.size(), r2.seq.size());
    }
}

TEST(Trimmer, FivePrimePrimerIsAnchored) {
    std::string sequence = substitute(substitute(STRING_ADAPTER_5_PRIME_PRIMER, 2), 15) + FIFTY;
    std::string quality(sequence.size(), 'I');
    trim5pAdapter(sequence, quality, "r");
    EXPECT_EQ(sequence, FIFTY);
    EXPECT_EQ(quality.size(), FIFTY.size());

    // Two bases ahead of the primer cost two of the four edits.
    std::string shifted = "TT" + substitute(substitute(substitute(STRING_ADAPTER_5_PRIME_PRIMER, 2), 9), 15) + FIFTY;
    std::string shiftedQuality(shifted.size(), 'I');
    const std::string before = shifted;
    trim5pAdapter(shifted, shiftedQuality, "r");
    // With three substitutions on top of the two leading bases, that makes five edits, so the read
    // is left as it was.
    EXPECT_EQ(shifted, before);
}

TEST(Trimmer, QualityTrimmingRows) {
    struct Row {
        std::string quality;
        size_t kept;
    };
    // In Phred+33, 'I' is 40, '#' is 2, '0' is 15, ':' is 25 and '+' is 10. The tail '0:+' is cut
    // as a whole even though ':' is above 20. "####I" is kept whole because its last base is good.
    // A single bad base or an empty read leaves nothing.
    const std::vector<Row> rows = {{"IIII####", 4}, {"IIIIIIIII0:+", 9}, {"####I", 5}, {"#", 0}, {"", 0}};
    for (const Row& row : rows) {
        std::string sequence(row.quality.size(), 'A');
        std::string quality = row.quality;
        qualityTrimming(sequence, quality, 20);
        EXPECT_EQ(quality.size(), row.kept) << row.quality;
        EXPECT_EQ(sequence.size(), row.kept);
    }
}

// A read that is all adapter ends as an empty sequence and quality, without an error.
TEST(Trimmer, ReadTrimmedToNothingEndsQuietly) {
    klibpp::KSeq r2 = read(STRING_ADAPTER_TSO1_FORWARD);
    trimAdaptersR2(r2);
    EXPECT_TRUE(r2.seq.empty());
    EXPECT_TRUE(r2.qual.empty());
}

}  // namespace
