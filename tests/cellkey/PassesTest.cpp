// Pass 1 (exact lookup), the fast check of insert/linker combinations, pass 2 (one-edit tables) and the
// per-part edit calculations of pass 3, on reads built from small label lists.
#include <gtest/gtest.h>

#include "CellKeyCaller.h"
#include "CellKeyTestSupport.h"

using simulate::CellLabelReadSpec;
using simulate::EditKind;
using simulate::PlantedEdit;
using simulate::Segment;

namespace {

// Label numbers count from 1, so 10 is the last of the default ten-label lists. Every read carries
// the UMI "ACGTACGT" so a call can be checked for recovering it.
CellLabelReadSpec spec(std::array<size_t, 3> labels, size_t insert = 0, size_t combination = 0,
                       std::vector<PlantedEdit> edits = {}) {
    CellLabelReadSpec s;
    s.labels = labels;
    s.insert = insert;
    s.linkerCombination = combination;
    s.umi = "ACGTACGT";
    s.edits = std::move(edits);
    return s;
}

// The V1 and Nova annotators are built once for the whole suite and shared by every test, which
// only creates callers over them. They are released from their unique_ptr and deleted in
// TearDownTestSuite.
class PassTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        v1 = cellkey_test::smallAnnotator("V1").release();
        nova = cellkey_test::smallAnnotator("Nova").release();
    }
    static void TearDownTestSuite() {
        delete v1;
        delete nova;
    }
    // The layout uses the same default ten-label lists as the shared annotators, so built reads
    // carry labels they know.
    std::string read(const std::string& edition, const CellLabelReadSpec& s) {
        return simulate::buildCellLabelRead(cellkey_test::smallLayout(edition), s);
    }
    static Annotator* v1;
    static Annotator* nova;
};

Annotator* PassTest::v1 = nullptr;
Annotator* PassTest::nova = nullptr;

}  // namespace

// Every one of Nova's 4 inserts × 2 linker combinations must be called exactly by pass 1, with the
// three labels, the cell index, the UMI and no edits.
TEST_F(PassTest, Pass1CallsExactReadsOfEveryInsertAndCombination) {
    for (size_t insert = 0; insert < 4; ++insert) {
        for (size_t combination = 0; combination < 2; ++combination) {
            const std::string r1 = read("Nova", spec({3, 7, 10}, insert, combination));
            CellKeyCaller caller(*nova);
            caller.callPerfectCellKeys(r1);
            ASSERT_TRUE(caller._is_cell_key_called) << insert << "," << combination;
            EXPECT_EQ(caller._cell_key_indices, (std::array<uint64_t, 3>{3, 7, 10}));
            EXPECT_EQ(caller._cell_index, simulate::cellIndexOf({3, 7, 10}));
            EXPECT_EQ(caller._insert_index, insert);
            EXPECT_EQ(caller._linker_combination_index, combination);
            EXPECT_EQ(caller._umi, "ACGTACGT");
            EXPECT_TRUE(caller._edit_operations.empty());
        }
    }
    CellKeyCaller caller(*v1);
    caller.callPerfectCellKeys(read("V1", spec({1, 2, 3})));
    ASSERT_TRUE(caller._is_cell_key_called);
    // V1 has a single insert and combination, so pass 1 records only {0, {0}}.
    EXPECT_EQ(caller._potential_insert_linker_combinations, (CellKeyCaller::InsertCombinations{{0, {0}}}));
    // The cell key text joins the three label numbers with '-'.
    EXPECT_EQ(caller.retCellKeyStr(), "1-2-3");
}

TEST_F(PassTest, Pass1KeepsEveryPart1MatchAndTheFirstFullMatchWins) {
    // Label 1 "A" + label 2's first eight bases: with the 5' linkers, the read of label 2 behind insert "A"
    // also matches label 1 exactly in the part-1 window of the empty insert.
    const std::string second = "CTTGTACTA";
    // The first label is 9 bases, one base longer than the 8 it shares with the second label.
    const std::string first = "A" + second.substr(0, 8);
    auto lists = cellkey_test::smallLists("Nova", 4);
    lists[0][0] = first;
    lists[0][1] = second;
    const Annotator annotator(BeadSettings("Nova", "Forward", true, lists), AssayType::WTA, 3);
    const std::string r1 =
        simulate::buildCellLabelRead(simulate::BeadLayout::forEdition("Nova", lists), spec({2, 3, 4}, 1, 1));
    CellKeyCaller caller(annotator);
    caller.callPerfectCellKeys(r1);
    ASSERT_TRUE(caller._is_cell_key_called);
    EXPECT_EQ(caller._insert_index, 1u);
    EXPECT_EQ(caller._linker_combination_index, 1u);
    // Both inserts whose part-1 window matched a label exactly are kept, while the call itself
    // reports insert 1 and combination 1.
    EXPECT_EQ(caller._potential_insert_linker_combinations, (CellKeyCaller::InsertCombinations{{0, {1}}, {1, {1}}}));
}

TEST_F(PassTest, Pass1MissLeavesNoCombinationWhenPart1NeverMatches) {
    CellKeyCaller caller(*v1);
    // An N over the first base of label 1 stops every part-1 window from matching, so pass 1
    // leaves pass 2 no combination to try.
    std::string r1 = read("V1", spec({1, 2, 3}, 0, 0, {{Segment::CELL_LABEL_1, EditKind::SUBSTITUTE, 0, 'N'}}));
    caller.callPerfectCellKeys(r1);
    EXPECT_FALSE(caller._is_cell_key_called);
    EXPECT_TRUE(caller._potential_insert_linker_combinations.empty());
}

TEST_F(PassTest, FastCheckRanksCombinationsByLinkerEdits) {
    {
        CellKeyCaller caller(*nova);
        // A clean Nova read with insert 2 and combination 1 keeps just that pair.
        caller.getPotentialInsertLinkerCombinations(read("Nova", spec({1, 2, 3}, 2, 1)));
        EXPECT_FALSE(caller._has_no_insert_linker_combination);
        ASSERT_EQ(caller._potential_insert_linker_combinations.count(2), 1u);
        EXPECT_EQ(caller._potential_insert_linker_combinations.at(2), std::vector<uint64_t>{1});
    }
    {
        CellKeyCaller caller(*v1);
        // Seventy-five C bases match no linker, so the caller flags that there is no combination.
        caller.getPotentialInsertLinkerCombinations(std::string(75, 'C'));
        EXPECT_TRUE(caller._has_no_insert_linker_combination);
        EXPECT_TRUE(caller._potential_insert_linker_combinations.empty());
    }
    {
        // Two linker substitutions in V1: distance 2, so the limit is 3 and the only combination is kept.
        CellKeyCaller caller(*v1);
        caller.getPotentialInsertLinkerCombinations(
            read("V1", spec({1, 2, 3}, 0, 0,
                            {{Segment::LINKER_1, EditKind::SUBSTITUTE, 0, 'T'},
                             {Segment::LINKER_2, EditKind::SUBSTITUTE, 5, 'A'}})));
        EXPECT_EQ(caller._potential_insert_linker_combinations, (CellKeyCaller::InsertCombinations{{0, {0}}}));
    }
}

TEST(Argsort, IsStable) {
    // Ascending order with ties kept in input order. For 5, 2, 5, 1 the smallest is at 3, then 1,
    // then the two fives at 0 and 2.
    EXPECT_EQ(argsort(std::vector<uint64_t>{5, 2, 5, 1}), (std::vector<size_t>{3, 1, 0, 2}));
    EXPECT_TRUE(argsort(std::vector<double>{}).empty());
}

TEST_F(PassTest, Pass2CallsOneEditReads) {
    struct Case {
        std::string edition;
        CellLabelReadSpec s;
        Levenshtein::EditType type;
        int64_t umiShift;
    };
    // Each case plants one edit in a different part and edition, and the Nova case also uses a
    // non-zero insert and combination.
    const std::vector<Case> cases = {
        {"V1", spec({4, 5, 6}, 0, 0, {{Segment::CELL_LABEL_2, EditKind::SUBSTITUTE, 3, 'N'}}),
         Levenshtein::EditType::SUBSTITUTE, 0},
        {"V1", spec({4, 5, 6}, 0, 0, {{Segment::CELL_LABEL_1, EditKind::DELETE, 4, 'A'}}),
         Levenshtein::EditType::DELETE, -1},
        {"V1", spec({4, 5, 6}, 0, 0, {{Segment::CELL_LABEL_3, EditKind::INSERT, 4, 'T'}}),
         Levenshtein::EditType::INSERT, 1},
        {"Nova", spec({9, 1, 8}, 3, 1, {{Segment::CELL_LABEL_2, EditKind::DELETE, 2, 'A'}}),
         Levenshtein::EditType::DELETE, -1},
    };
    for (const Case& c : cases) {
        const Annotator& annotator = c.edition == "V1" ? *v1 : *nova;
        const std::string r1 = read(c.edition, c.s);
        CellKeyCaller first(annotator);
        first.callPerfectCellKeys(r1);
        // This confirms the planted edit really defeats exact lookup, so pass 2 is the pass under
        // test.
        ASSERT_FALSE(first._is_cell_key_called);
        CellKeyCaller caller(annotator);
        // The caller is given all of the bead's combinations, as if the fast check had kept every
        // one.
        caller._potential_insert_linker_combinations = annotator.getBeadSettings()._insert_linker_combinations;
        caller.callCellKeysWith1LDHashTables(r1);
        ASSERT_TRUE(caller._is_cell_key_called) << c.edition;
        EXPECT_EQ(caller._cell_index, simulate::cellIndexOf(c.s.labels));
        EXPECT_EQ(caller._insert_index, c.s.insert);
        EXPECT_EQ(caller._linker_combination_index, c.s.linkerCombination);
        ASSERT_EQ(caller._edit_operations.size(), 1u);
        EXPECT_EQ(caller._edit_operations[0].type, c.type);
        EXPECT_TRUE(caller._has_one_edit_candidate);
        // The UMI is still recovered after a deletion or insertion inside a label.
        EXPECT_EQ(caller._umi, "ACGTACGT");
    }
}

TEST_F(PassTest, Pass2EditPositionsLieInTheRegionOfTheSegment) {
    const std::string r1 = read("V1", spec({4, 5, 6}, 0, 0, {{Segment::CELL_LABEL_2, EditKind::SUBSTITUTE, 3, 'N'}}));
    CellKeyCaller caller(*v1);
    caller._potential_insert_linker_combinations = {{0, {0}}};
    caller.callCellKeysWith1LDHashTables(r1);
    ASSERT_EQ(caller._edit_operations.size(), 1u);
    // Positions count over the cell-label region, where part 2 of V1 starts at 21, so base 3 of
    // label 2 is reported at 24.
    EXPECT_EQ(caller._edit_operations[0].sourcePosition, 21u + 3u);
    EXPECT_EQ(caller._edit_operations[0].destinationPosition, 21u + 3u);
}

TEST_F(PassTest, Pass2LeavesAmbiguousReadsUncalled) {
    // Two part-2 labels that differ in one base: a read carrying N at that base is one substitution from both.
    auto lists = cellkey_test::smallLists("V1", 4);
    // Label 2 of part 2 becomes a copy of label 1 with base 4 changed, and the read carries label
    // 1 with N at base 4, one substitution from both.
    lists[1][1] = lists[1][0];
    lists[1][1][4] = lists[1][0][4] == 'A' ? 'C' : 'A';
    const Annotator annotator(BeadSettings("V1", "Forward", true, lists), AssayType::WTA, 3);
    const std::string r1 =
        simulate::buildCellLabelRead(simulate::BeadLayout::forEdition("V1", lists),
                                     spec({2, 1, 3}, 0, 0, {{Segment::CELL_LABEL_2, EditKind::SUBSTITUTE, 4, 'N'}}));
    CellKeyCaller caller(annotator);
    caller._potential_insert_linker_combinations = {{0, {0}}};
    caller.callCellKeysWith1LDHashTables(r1);
    EXPECT_FALSE(caller._is_cell_key_called);
    EXPECT_TRUE(caller._has_one_edit_candidate);
    // Both labels stay as candidates under part 2, insert 0 and combination 0, instead of one
    // being picked.
    EXPECT_EQ(caller._candidate_cell_keys.at("ck2s").at(0).at(0).size(), 2u);
}

TEST_F(PassTest, Pass2WithoutAnyPart1HitCallsNothing) {
    CellKeyCaller caller(*v1);
    caller._potential_insert_linker_combinations = {{0, {0}}};
    caller.callCellKeysWith1LDHashTables(std::string(75, 'C'));
    EXPECT_FALSE(caller._is_cell_key_called);
    // Without a part-1 hit, no candidate is stored for any part.
    EXPECT_TRUE(caller._candidate_cell_keys.empty());
}

TEST_F(PassTest, PartEditCalculationsOfPass3) {
    // Before the error model is fitted the tables are zero and the threshold is 0: any list scores 0.
    const std::string exact = read("V1", spec({4, 5, 6}));
    CellKeyCaller caller(*v1);
    EXPECT_TRUE(caller._calculate_part1_editops(exact, 0, 0, 4).empty());  // no edit in the span: no candidate
    const auto part2 = caller._calculate_part2_editops(exact, 0, 0, 5);
    ASSERT_EQ(part2.size(), 1u);
    EXPECT_TRUE(part2[0].editOperations.empty());
    // The last argument of each part calculation matches the planted label of that part.
    const auto part3 = caller._calculate_part3_editops(exact, 0, 0, 6);
    ASSERT_EQ(part3.size(), 1u);
    EXPECT_TRUE(part3[0].editOperations.empty());

    const std::string sub1 = read("V1", spec({4, 5, 6}, 0, 0, {{Segment::CELL_LABEL_1, EditKind::SUBSTITUTE, 2, 'N'}}));
    const auto part1 = caller._calculate_part1_editops(sub1, 0, 0, 4);
    ASSERT_EQ(part1.size(), 1u);
    EXPECT_EQ(part1[0].editOperations.size(), 1u);
    // A substitution keeps the span length, so the length change is 0.
    EXPECT_EQ(part1[0].lengthChange, 0);

    // A base missing inside label 3: the trial end one position earlier wins, length change -1.
    const std::string del3 = read("V1", spec({4, 5, 6}, 0, 0, {{Segment::CELL_LABEL_3, EditKind::DELETE, 2, 'A'}}));
    const auto deleted = caller._calculate_part3_editops(del3, 0, 0, 6);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].lengthChange, -1);
    EXPECT_EQ(deleted[0].editOperations.size(), 1u);
}

TEST_F(PassTest, Pass3DropsAChainWhoseEditsLieOutsideTheTables) {
    const std::string r1 = read("V1", spec({4, 5, 6}));
    auto callWithPart2Edit = [&](uint64_t position) {
        CellKeyCaller caller(*v1);
        caller._potential_insert_linker_combinations = {{0, {0}}};
        // Candidates for insert 0 and combination 0 match the only combination given, with one
        // label per part. The part-2 candidate carries a single substitution at the given
        // position.
        caller._candidate_cell_keys["ck1s"][0][0] = {CellKeyCandidate{4, {}, 0}};
        caller._candidate_cell_keys["ck2s"][0][0] = {CellKeyCandidate{
            5, {Levenshtein::EditOperation{Levenshtein::EditType::SUBSTITUTE, position, position}}, 0}};
        caller._candidate_cell_keys["ck3s"][0][0] = {CellKeyCandidate{6, {}, 0}};
        caller._candidate_indel_adjusts["ck1_indel_adjusts"][0] = {0};
        caller._candidate_indel_adjusts["ck2_indel_adjusts"][0] = {0};
        caller.callCellKeysWithErrorCorrection(r1);
        return caller._is_cell_key_called;
    };
    // Position 3 lies inside the tables and the chain meets the unfitted threshold of 0. At 500
    // the part scores minus infinity, so the chain is dropped and nothing is called.
    EXPECT_TRUE(callWithPart2Edit(3));
    EXPECT_FALSE(callWithPart2Edit(500));
}
