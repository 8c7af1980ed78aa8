/*
 * Tests `CellKeyHashTables`: the key windows, distance thresholds and lookup ranges of each label
 * part for V1 and Nova, and the errors its getters raise. It also checks the contents of the
 * exact, one-substitution, one-deletion and one-insertion dictionaries, and the neighbourhood
 * enumerator `kEditDistStringsForCellLabels`. The background neighbourhood build is checked for
 * independence from the thread count, for passing its failures on and for concurrent readers. A
 * seeded random test compares every dictionary lookup with a brute-force scan over all labels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "CellKeyCallerSupport.h"
#include "CellKeyHashTables.h"
#include "CellKeyTestSupport.h"
#include "DnaCode.h"

using Type = CellKeyHashTables::CellKeyType;

namespace {

// Turns ranges into (start, end) pairs so whole vectors compare with one `EXPECT_EQ`.
std::vector<std::pair<uint64_t, uint64_t>> spans(const std::vector<Range>& ranges) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const Range& r : ranges) out.emplace_back(r.start, r.end);
    return out;
}

using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

}  // namespace

TEST(CellKeyHashTables, PartLocationsAndWindowsOfV1) {
    const BeadSettings settings("V1", "Forward", true, cellkey_test::smallLists("V1"));
    const CellKeyHashTables tables(settings, 3);
    const auto& [w1, t1, s1, spans1] = tables.getPart1LDCalculationData();
    // V1 has one insert, so part 1 has one window, 0–21, holding a key of 15 bases with threshold
    // 5.
    EXPECT_EQ(spans(w1), (Spans{{0, 21}}));
    EXPECT_EQ(spans1, std::vector<size_t>{15});
    EXPECT_EQ(t1, std::vector<size_t>{5});
    // The part-1 text of label 1 is the label followed by the fixed sequence after it.
    EXPECT_EQ(s1.at(0).at(0).at(0), settings._cell_key_lists[0][0] + "ACTGGCCTGCGA");
    const auto& [w2, t2, s2, span2, start2, end2] = tables.getPart2LDCalculationData();
    EXPECT_EQ(spans(w2), (Spans{{9, 43}}));
    // The part-2 key runs from 6 to 27 inside its text, which matches its span 27 − 6 = 21.
    EXPECT_EQ(std::make_tuple(t2, span2, start2, end2), std::make_tuple(7ul, 21ul, 6ul, 27ul));
    const auto& [w3, t3, s3, span3, start3] = tables.getPart3LDCalculationData();
    EXPECT_EQ(spans(w3), (Spans{{30, 52}}));
    EXPECT_EQ(std::make_tuple(t3, span3, start3), std::make_tuple(5ul, 16ul, 6ul));
    EXPECT_EQ(tables.getFastCheckInsertLinkerDistanceThresholds(), std::vector<std::vector<size_t>>{{8}});

    // The exact ranges tile the 52-base region: 0–15, 15–36 and 36–52. One-insert ranges reach two
    // bases earlier and three later (part 3 ends at 53). One-delete ranges reach two earlier and
    // one later, except that part 3 stops at 51.
    const Spans perfect[3] = {{{0, 15}}, {{15, 36}}, {{36, 52}}};
    const Spans insert[3] = {{{0, 18}}, {{13, 39}}, {{34, 53}}};
    const Spans deletion[3] = {{{0, 16}}, {{13, 37}}, {{34, 51}}};
    for (size_t part = 1; part <= 3; ++part) {
        EXPECT_EQ(spans(tables.getRangeCellKey(Type::PERFECT, part)), perfect[part - 1]);
        // The substitute lookup shares the very range vector of the exact lookup, so the addresses
        // are compared.
        EXPECT_EQ(&tables.getRangeCellKey(Type::ONE_SUBSTITUTE, part), &tables.getRangeCellKey(Type::PERFECT, part));
        EXPECT_EQ(spans(tables.getRangeCellKey(Type::ONE_INSERT, part)), insert[part - 1]);
        EXPECT_EQ(spans(tables.getRangeCellKey(Type::ONE_DELETE, part)), deletion[part - 1]);
    }
}

TEST(CellKeyHashTables, PartLocationsAndWindowsOfNova) {
    const BeadSettings settings("Nova", "Forward", true, cellkey_test::smallLists("Nova"));
    const CellKeyHashTables tables(settings, 3);
    const auto& [w1, t1, s1, spans1] = tables.getPart1LDCalculationData();
    // Nova has four inserts, each one base longer, so part 1 gets four windows and keys of 11–14
    // bases. The part-2 windows shift by one base per insert.
    EXPECT_EQ(spans(w1), (Spans{{0, 13}, {0, 14}, {0, 15}, {0, 16}}));
    EXPECT_EQ(spans1, (std::vector<size_t>{11, 12, 13, 14}));
    EXPECT_EQ(t1, (std::vector<size_t>{4, 4, 4, 5}));
    const auto& [w2, t2, s2, span2, start2, end2] = tables.getPart2LDCalculationData();
    EXPECT_EQ(spans(w2), (Spans{{9, 26}, {10, 27}, {11, 28}, {12, 29}}));
    EXPECT_EQ(std::make_tuple(t2, span2, start2, end2), std::make_tuple(4ul, 13ul, 2ul, 15ul));
    const auto& [w3, t3, s3, span3, start3] = tables.getPart3LDCalculationData();
    EXPECT_EQ(spans(w3).at(3), (std::pair<uint64_t, uint64_t>{25, 38}));
    EXPECT_EQ(std::make_tuple(t3, span3, start3), std::make_tuple(4ul, 11ul, 2ul));
    EXPECT_EQ(tables.getFastCheckInsertLinkerDistanceThresholds(),
              (std::vector<std::vector<size_t>>{{2, 2}, {3, 3}, {3, 3}, {3, 3}}));
    // Insert "A" (index 1).
    EXPECT_EQ(spans(tables.getRangeCellKey(Type::PERFECT, 1)).at(1), (std::pair<uint64_t, uint64_t>{0, 12}));
    EXPECT_EQ(spans(tables.getRangeCellKey(Type::PERFECT, 2)).at(1), (std::pair<uint64_t, uint64_t>{12, 25}));
    EXPECT_EQ(spans(tables.getRangeCellKey(Type::PERFECT, 3)).at(1), (std::pair<uint64_t, uint64_t>{25, 36}));
    // For insert index 1, the exact part-2 range 12–25 widens to 10–28 for one insertion, i.e. two
    // bases before and three after.
    EXPECT_EQ(spans(tables.getRangeCellKey(Type::ONE_INSERT, 2)).at(1), (std::pair<uint64_t, uint64_t>{10, 28}));
    EXPECT_EQ(spans(tables.getRangeCellKey(Type::ONE_INSERT, 3)).at(1), (std::pair<uint64_t, uint64_t>{23, 37}));
    EXPECT_EQ(spans(tables.getRangeCellKey(Type::ONE_DELETE, 1)).at(1), (std::pair<uint64_t, uint64_t>{0, 13}));
    EXPECT_EQ(spans(tables.getRangeCellKey(Type::ONE_DELETE, 3)).at(1), (std::pair<uint64_t, uint64_t>{23, 35}));
}

TEST(CellKeyHashTables, GettersRejectUnknownKindsPartsAndInserts) {
    const BeadSettings settings("Nova", "Forward", true, cellkey_test::smallLists("Nova", 3));
    const CellKeyHashTables tables(settings, 3);
    // Part 2 has one dictionary set for all inserts, so sub-index 99 returns the same object as
    // sub-index 0.
    EXPECT_EQ(&tables.getDictionaryCellKey(Type::PERFECT, 2, 0), &tables.getDictionaryCellKey(Type::PERFECT, 2, 99));
    try {
        // Nova has four inserts, so sub-indexes for the part-1 insert dictionaries run from 0 to 3
        // and 4 is rejected.
        tables.getDictionaryCellKey(Type::ONE_INSERT, 1, 4);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid sub-index for 1-insert part 1 ");
    }
    try {
        tables.getRangeCellKey(Type::ONE_DELETE, 4);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "No vector of ranges for ONE_DELETE and/or index 4");
    }
    // A kind outside the enum throws `std::out_of_range`, unlike a bad part, which throws
    // `std::invalid_argument`.
    EXPECT_THROW(tables.getRangeCellKey(static_cast<Type>(7), 1), std::out_of_range);
}

TEST(CellKeyHashTables, DictionaryContentRules) {
    // Label 2 is label 1 with its sixth base changed; label 3 repeats a base (GG) inside its key window.
    const std::array<std::vector<std::string>, 3> lists = {
        std::vector<std::string>{"ACGTACGTA", "ACGTAAGTA", "TTGGCATCA"}, std::vector<std::string>{"CCAACCAAC"},
        std::vector<std::string>{"GATTACAGA"}};
    const BeadSettings settings("V1", "Forward", true, lists);
    const CellKeyHashTables tables(settings, 3);
    // Each getter returns per-linker-combination dictionaries; `.at(0)` takes V1's only
    // combination.
    const auto& perfect = tables.getDictionaryCellKey(Type::PERFECT, 1, 0).at(0);
    const auto& substitute = tables.getDictionaryCellKey(Type::ONE_SUBSTITUTE, 1, 0).at(0);
    const auto& deletion = tables.getDictionaryCellKey(Type::ONE_DELETE, 1, 0).at(0);
    const auto& insertion = tables.getDictionaryCellKey(Type::ONE_INSERT, 1, 0).at(0);
    const std::string key2 =
        "ACGTAAGTA"
        "ACTGGC";  // part-1 key window: label and half the first linker
    ASSERT_EQ(perfect.count(key2), 1u);
    EXPECT_EQ(perfect.at(key2).size(), 1u);
    EXPECT_EQ(perfect.at(key2)[0].labelNumber, 2u);
    // Label 1's substitution variant at position 5 is label 2's key; both labels share a variant elsewhere.
    ASSERT_EQ(substitute.count(key2), 1u);
    // The substitution that turns label 1 into label 2's key is stored under label 1 at zero-based
    // source position 5.
    EXPECT_EQ(substitute.at(key2)[0].labelNumber, 1u);
    EXPECT_EQ(substitute.at(key2)[0].editOperations.at(0).sourcePosition, 5u);
    const std::string shared =
        "ACGTANGTA"
        "ACTGGC";
    // Entries under a shared variant text are kept in ascending label order.
    ASSERT_EQ(substitute.at(shared).size(), 2u);
    EXPECT_EQ(substitute.at(shared)[0].labelNumber, 1u);
    EXPECT_EQ(substitute.at(shared)[1].labelNumber, 2u);
    // Deleting either G of "GG" gives one text, listed once with the lower position.
    const std::string base3 =
        "TTGGCATCA"
        "ACTGGCCT";
    std::string deleted = base3;
    deleted.erase(2, 1);
    ASSERT_EQ(deletion.at(deleted).size(), 1u);
    EXPECT_EQ(deletion.at(deleted)[0].editOperations.at(0).sourcePosition, 2u);
    EXPECT_EQ(deletion.at(deleted)[0].lengthChange, -1);
    std::string inserted = base3;
    // Inserting one more G into "GG" yields the same text at several positions, and the entry
    // records the lowest one, 2.
    inserted.insert(3, "G");
    ASSERT_EQ(insertion.at(inserted).size(), 1u);
    EXPECT_EQ(insertion.at(inserted)[0].editOperations.at(0).sourcePosition, 2u);
    EXPECT_EQ(insertion.at(inserted)[0].editOperations.at(0).type, Levenshtein::EditType::INSERT);
    EXPECT_EQ(insertion.at(inserted)[0].lengthChange, 1);

    // Part 3 makes no deletion or insertion variants at the last two characters of its key window.
    const auto& deletion3 = tables.getDictionaryCellKey(Type::ONE_DELETE, 3, 0).at(0);
    const std::string expected3 =
        "GGTAGCGGTGACA"
        "GATTACAGA";
    size_t largest = 0;
    for (const auto& [text, entries] : deletion3)
        largest = std::max<size_t>(largest, entries[0].editOperations[0].sourcePosition);
    // The part-3 text is 13 + 9 = 22 characters and its key starts at offset 6. Excluding the last
    // two characters leaves 13 as the highest deletion position.
    EXPECT_EQ(largest, (expected3.size() - 6) - 3);
}

TEST(CellKeyHashTables, NeighbourhoodRuleNeverAppendsAfterTheLastCharacter) {
    std::vector<uint64_t> entries;
    // This enumerates texts within three operations of one 9-base label, each entry carrying the
    // encoded text above its low 16 bits.
    kEditDistStringsForCellLabels({"ACGTACGTA"}, 0, 1, 3, entries);
    std::set<uint64_t> codes;
    for (uint64_t entry : entries) codes.insert(entry >> 16);
    // Each neighbour text appears once, however many edit paths reach it.
    EXPECT_EQ(codes.size(), entries.size());
    EXPECT_TRUE(codes.count(encodeDNAStr("ACGTACGTAA")));   // one operation
    EXPECT_TRUE(codes.count(encodeDNAStr("ACGTACGTAC")));   // two operations
    EXPECT_TRUE(codes.count(encodeDNAStr("GTGTACGTAA")));   // three
    EXPECT_FALSE(codes.count(encodeDNAStr("GTGTACGTAC")));  // edit distance 3, but four under the rule
    EXPECT_FALSE(codes.count(encodeDNAStr("ACGTACGTA")));   // not listed under its own text
    EXPECT_TRUE(codes.count(encodeDNAStr("ACGTNCGTA")));
    EXPECT_TRUE(codes.count(encodeDNAStr("TTTTACGTA")));   // three substitutions
    EXPECT_FALSE(codes.count(encodeDNAStr("TTTTTCGTA")));  // four
    // The bounds pin the size of the three-operation neighbourhood of one 9-base label.
    EXPECT_GT(entries.size(), 60000u);
    EXPECT_LT(entries.size(), 70000u);
}

TEST(CellKeyHashTables, NeighbourhoodTablesDoNotDependOnTheThreadCount) {
    const BeadSettings settings("Nova", "Forward", true, cellkey_test::smallLists("Nova", 8));
    // Both tables must yield the same entry count and the same sorted label lists for single-N
    // variants of every label.
    const CellKeyHashTables one(settings, 1);  // fewer than three threads: every part still gets one task
    const CellKeyHashTables many(settings, 12);
    for (size_t part = 1; part <= 3; ++part) {
        EXPECT_EQ(one.getFastCollectData(part).entryCount(), many.getFastCollectData(part).entryCount());
        for (size_t label = 0; label < 8; ++label) {
            std::string text = settings._cell_key_lists[part - 1][label];
            text[4] = 'N';
            const auto labels = one.getFastCollectData(part).labels(encodeDNAStr(text));
            EXPECT_EQ(labels, many.getFastCollectData(part).labels(encodeDNAStr(text)));
            // Labels are numbered from 1, so list position `label` is reported as `label + 1`.
            EXPECT_TRUE(std::find(labels.begin(), labels.end(), label + 1) != labels.end());
            EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
        }
    }
}

TEST(CellKeyHashTables, AFailedNeighbourhoodTaskReachesTheCaller) {
    // A label too long for the neighbourhood codes makes the part-3 task fail after the other parts started.
    auto lists = cellkey_test::smallLists("V1", 3);
    // A 13-base label is too long for the neighbourhood codes, so the constructor must pass on
    // `std::invalid_argument` even with eight threads running tasks.
    lists[2][1] = "ACGTACGTACGTA";
    const BeadSettings settings("V1", "Forward", true, lists);
    EXPECT_THROW(CellKeyHashTables(settings, 8), std::invalid_argument);
}

namespace {

// One dictionary of one part as the lookups see it: the expected texts of its labels and where the exact key and
// the base of the one-edit variants lie in them (the part-3 key runs to the end of each text).
struct DictionaryShape {
    // Points at the expected texts of one part and linker combination, one per label.
    const std::vector<std::string>* expected;
    size_t keyStart, keyLength, baseStart, baseLength, variantStart;
    bool toEnd = false;
    // For part 3 the key runs from `keyStart` to the end of the text, so its length depends on the
    // text.
    size_t key(const std::string& text) const { return toEnd ? text.size() - keyStart : keyLength; }
    // The one-edit base starts two characters before the key and, for part 3, runs to the end,
    // hence two characters longer than the key.
    size_t base(const std::string& text) const { return toEnd ? text.size() - keyStart + 2 : baseLength; }
};

// What a lookup of `window` must give, found by trying every label, position and letter: the exact label; the
// labels at one substitution (ascending, one entry per differing key); the labels at one deletion or insertion,
// ascending, each with its first position.
CellKeyCandidates bruteForce(const DictionaryShape& shape, Type type, std::string_view window) {
    CellKeyCandidates result;
    auto op = [](Levenshtein::EditType kind, size_t position) {
        return std::vector<Levenshtein::EditOperation>{{kind, position, position}};
    };
    for (size_t label = 1; label <= shape.expected->size(); ++label) {
        const std::string& text = shape.expected->at(label - 1);
        const std::string key = text.substr(shape.keyStart, shape.key(text));
        const std::string base = text.substr(shape.baseStart, shape.base(text));
        // An exact match replaces the result with that single candidate and no edit operations.
        if (type == Type::PERFECT && window == key) result = {CellKeyCandidate{label, {}, 0}};
        if (type == Type::ONE_SUBSTITUTE && window.size() == key.size()) {
            size_t differences = 0, where = 0;
            for (size_t p = 0; p < key.size(); ++p) {
                if (window[p] != key[p]) ++differences, where = p;
            }
            // A one-substitution hit counts only if the window's differing letter is one of A, C,
            // G, T or N.
            const bool letter = std::string_view("ACGTN").find(window[where]) != std::string_view::npos;
            if (differences == 1 && letter) {
                result.push_back({label, op(Levenshtein::SUBSTITUTE, where), 0});
            }
        }
        // The last two characters of the base are never edited. Positions are reported relative to
        // `variantStart`, where the key begins inside the base.
        for (size_t p = shape.variantStart; p + 2 < base.size(); ++p) {
            bool found = false;
            if (type == Type::ONE_DELETE) {
                std::string variant = base;
                variant.erase(p, 1);
                found = window == variant;
                if (found) result.push_back({label, op(Levenshtein::DELETE, p - shape.variantStart), -1});
            }
            for (char c : std::string("ATCGN")) {
                // Insertion letters are tried only until a match is found, and the break after the
                // letter loop stops at the label's first matching position.
                if (type != Type::ONE_INSERT || found) break;
                std::string variant = base;
                variant.insert(variant.begin() + static_cast<std::ptrdiff_t>(p), c);
                found = window == variant;
                if (found) result.push_back({label, op(Levenshtein::INSERT, p - shape.variantStart), 1});
            }
            if (found) break;
        }
    }
    return result;
}

// Applies up to `edits` random substitutions, insertions or deletions of ACGTN letters, stopping
// early if the text becomes empty.
std::string edited(std::string text, size_t edits, std::mt19937& random) {
    const std::string letters = "ACGTN";
    for (size_t e = 0; e < edits && !text.empty(); ++e) {
        const size_t p = random() % text.size();
        const char c = letters[random() % letters.size()];
        switch (random() % 3) {
            case 0:
                text[p] = c;
                break;
            case 1:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(p), c);
                break;
            default:
                text.erase(p, 1);
        }
    }
    return text;
}

}  // namespace

TEST(CellKeyHashTables, DictionaryLookupsMatchABruteForceScan) {
    // The fixed seed makes the random reads, and so any failing window, repeat from run to run.
    std::mt19937 random(28);
    for (const std::string edition : {"V1", "Nova", "NovaV2"}) {
        SCOPED_TRACE(edition);
        const BeadSettings settings(edition, "Forward", true, cellkey_test::smallLists(edition, 12));
        const CellKeyHashTables tables(settings, 3);
        const auto& [w1, t1, sequences1, spans1] = tables.getPart1LDCalculationData();
        const auto& [w2, t2, sequences2, span2, start2, end2] = tables.getPart2LDCalculationData();
        const auto& [w3, t3, sequences3, span3, start3] = tables.getPart3LDCalculationData();
        for (size_t part = 1; part <= 3; ++part) {
            // Only part 1 has a dictionary set per insert; parts 2 and 3 use sub-index 0.
            const size_t subIndexes = part == 1 ? settings._inserts.size() : 1;
            for (size_t i = 0; i < subIndexes; ++i) {
                for (size_t j = 0; j < settings._linker_combinations.size(); ++j) {
                    DictionaryShape shape{};
                    if (part == 1) {
                        // Part 1 keys start at 0 with base length key + 2. The part-2 base starts
                        // two before its key and is four longer. Part 3 measures key and base to
                        // the end of each text.
                        shape = {&sequences1.at(i).at(j), 0, spans1.at(i), 0, spans1.at(i) + 2, 0};
                    } else if (part == 2) {
                        shape = {&sequences2.at(j), start2, span2, start2 - 2, span2 + 4, 2};
                    } else {
                        shape = {&sequences3.at(j), start3, 0, start3 - 2, 0, 2, true};
                    }
                    for (size_t round = 0; round < 60; ++round) {
                        const std::string& text = shape.expected->at(random() % shape.expected->size());
                        // Rounds cycle through 0, 1 and 2 random edits. The appended padding keeps
                        // windows longer than the text from being cut short.
                        const std::string read = edited(text.substr(shape.baseStart), round % 3, random) + "ACGTNACGT";
                        // The windows the caller cuts for each lookup, and ones a base too long or too short.
                        const std::pair<Type, size_t> cuts[] = {{Type::PERFECT, shape.key(text)},
                                                                {Type::ONE_SUBSTITUTE, shape.key(text)},
                                                                {Type::ONE_DELETE, shape.base(text) - 1},
                                                                {Type::ONE_INSERT, shape.base(text) + 1}};
                        for (const auto& [type, length] : cuts) {
                            // Exact and substitute windows start where the key sits inside the
                            // base, while deletion and insertion windows start at the base itself.
                            const size_t from =
                                type == Type::PERFECT || type == Type::ONE_SUBSTITUTE ? shape.variantStart : 0;
                            // Each lookup length is also tried one shorter and one longer, so a
                            // length mismatch must give no candidates.
                            for (size_t cut : {length - 1, length, length + 1}) {
                                const std::string_view window = std::string_view(read).substr(from, cut);
                                const auto& dictionaries = tables.getDictionaryCellKey(type, part, i);
                                const CellKeyCandidates* found = cellkey_detail::lookup(dictionaries, j, window);
                                const CellKeyCandidates expected = bruteForce(shape, type, window);
                                // A null result must mean the brute force found nothing, and any
                                // result must match it in order, label, edit operations and length
                                // change.
                                ASSERT_EQ(found == nullptr, expected.empty()) << part << " " << window;
                                if (found == nullptr) continue;
                                ASSERT_EQ(found->size(), expected.size()) << part << " " << window;
                                for (size_t c = 0; c < expected.size(); ++c) {
                                    EXPECT_EQ((*found)[c].labelNumber, expected[c].labelNumber);
                                    EXPECT_EQ((*found)[c].editOperations, expected[c].editOperations);
                                    EXPECT_EQ((*found)[c].lengthChange, expected[c].lengthChange);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// The neighbourhood tables are built in the background from the first miss: threads that start the build and read
// the tables at once all see the complete tables, and tables dropped while their build runs wait for it.
TEST(CellKeyHashTables, NeighbourhoodTablesReadWhileTheyAreBuiltAreComplete) {
    const BeadSettings settings("Nova", "Forward", true, cellkey_test::smallLists("Nova", 8));
    // Reading each part once forces the complete neighbourhood tables, which serve as the
    // reference below.
    const CellKeyHashTables eager(settings, 2);
    for (size_t part = 1; part <= 3; ++part) eager.getFastCollectData(part);
    {
        // These tables go out of scope right after starting their build, so their destruction has
        // to wait for that build.
        const CellKeyHashTables dropped(settings, 2);
        dropped.prepareNeighbourhoodTables();
    }
    const CellKeyHashTables lazy(settings, 2);
    std::vector<std::thread> readers;
    std::atomic<size_t> mismatches{0};
    for (size_t t = 0; t < 6; ++t) {
        // Six readers, two per part, each start the build and read at once, comparing entry counts
        // and the labels of single-N variants with the reference tables.
        readers.emplace_back([&, t]() {
            lazy.prepareNeighbourhoodTables();
            const size_t part = 1 + t % 3;
            if (lazy.getFastCollectData(part).entryCount() != eager.getFastCollectData(part).entryCount()) {
                ++mismatches;
            }
            for (const std::string& label : settings._cell_key_lists[part - 1]) {
                std::string text = label;
                // Each reader puts the N at a different position, t modulo the label length.
                text[t % text.size()] = 'N';
                const uint64_t code = encodeDNAStr(text);
                if (lazy.getFastCollectData(part).labels(code) != eager.getFastCollectData(part).labels(code)) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0u);
}
