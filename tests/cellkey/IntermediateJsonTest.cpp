/*
 * Tests the compact JSON text that a CellKeyCaller writes from its pass-2 members and reads back
 * with setFromIntermediateJSON: its exact layout, a round trip, and the exceptions raised for
 * texts whose numbers would index outside the annotator's tables.
 */
#include <gtest/gtest.h>

#include "CellKeyCaller.h"
#include "CellKeyTestSupport.h"
#include "JsonValue.h"

namespace {

// The operation is value-initialized before its fields are set.
Levenshtein::EditOperation op(Levenshtein::EditType type, uint64_t source, uint64_t destination) {
    Levenshtein::EditOperation o{};
    o.type = type;
    o.sourcePosition = source;
    o.destinationPosition = destination;
    return o;
}

class IntermediateJson : public ::testing::Test {
protected:
    // Nova with 20 labels per part, so label 21 is beyond the lists in the refusal test.
    void SetUp() override { annotator = cellkey_test::smallAnnotator("Nova", AssayType::WTA, 3, 20); }
    std::unique_ptr<Annotator> annotator;
};

}  // namespace

TEST_F(IntermediateJson, WritesTheCompactText) {
    CellKeyCaller caller(*annotator);
    // A caller with no candidates writes an empty object.
    EXPECT_EQ(caller.getIntermediateJSON(), "{}");
    caller._potential_insert_linker_combinations = {{1, {0, 1}}};
    caller._candidate_cell_keys["ck1s"][1][0] = {CellKeyCandidate{5, {}, 0}};
    caller._candidate_cell_keys["ck2s"][1][0] = {
        CellKeyCandidate{17, {op(Levenshtein::EditType::SUBSTITUTE, 3, 3)}, 0}};
    caller._candidate_cell_keys["ck3s"];  // a part without candidates is left out
    caller._candidate_indel_adjusts["ck1_indel_adjusts"][1] = {0};
    caller._candidate_indel_adjusts["ck2_indel_adjusts"];
    // "p" maps an insert to its linker combinations. "c1" to "c3" nest two keys over candidate
    // lists. Each candidate is written as its label, then three numbers per edit, then its length
    // change, so a candidate without edits is [label, lengthChange]. "a1" holds the indel adjusts.
    // Parts with empty maps are not written.
    EXPECT_EQ(
        caller.getIntermediateJSON(),
        R"({"p":{"1":[0,1]},"c":{"c1":{"1":{"0":[[5,0]]}},"c2":{"1":{"0":[[17,0,3,3,0]]}}},"a":{"a1":{"1":[0]}}})");
}

// Negative and multi-digit keys must survive the round trip, along with edits and a length change
// of −1.
TEST_F(IntermediateJson, ReadsBackWhatItWrote) {
    CellKeyCaller writer(*annotator);
    writer._potential_insert_linker_combinations = {{0, {}}, {2, {1}}};
    writer._candidate_cell_keys["ck1s"][2][1] = {CellKeyCandidate{3, {op(Levenshtein::EditType::DELETE, 4, 4)}, -1}};
    writer._candidate_cell_keys["ck2s"][1][1] = {CellKeyCandidate{9, {}, 0},
                                                 CellKeyCandidate{20, {op(Levenshtein::EditType::INSERT, 2, 2)}, 1}};
    writer._candidate_cell_keys["ck2s"][-1][1] = {CellKeyCandidate{1, {}, 0}};
    writer._candidate_indel_adjusts["ck1_indel_adjusts"][1] = {1};
    writer._candidate_indel_adjusts["ck2_indel_adjusts"][-1] = {0, 1};
    writer._candidate_indel_adjusts["ck2_indel_adjusts"][10] = {1};
    const std::string text = writer.getIntermediateJSON();
    EXPECT_NE(text.find(R"("c2":{"-1":)"), std::string::npos);
    EXPECT_NE(text.find(R"({"-1":[0,1],"10":[1]})"), std::string::npos);

    CellKeyCaller reader(*annotator);
    reader.setFromIntermediateJSON(text);
    // Reading the same text again must replace the members rather than add to them.
    reader.setFromIntermediateJSON(text);  // reading twice gives the same members
    EXPECT_EQ(reader._potential_insert_linker_combinations, writer._potential_insert_linker_combinations);
    EXPECT_EQ(reader.getIntermediateJSON(), text);
    // Reading creates an entry for all three parts in both maps, even for parts absent from the
    // text.
    EXPECT_EQ(reader._candidate_cell_keys.size(), 3u);
    EXPECT_EQ(reader._candidate_indel_adjusts.size(), 3u);
    EXPECT_EQ(reader._candidate_cell_keys.at("ck1s").at(2).at(1).at(0).lengthChange, -1);

    CellKeyCaller empty(*annotator);
    empty._potential_insert_linker_combinations = {{3, {0}}};
    // "{}" leaves the insert combinations already held in place, yet still creates the empty part
    // entries.
    empty.setFromIntermediateJSON("{}");
    EXPECT_EQ(empty._potential_insert_linker_combinations, (CellKeyCaller::InsertCombinations{{3, {0}}}));
    EXPECT_TRUE(empty._candidate_cell_keys.at("ck3s").empty());
}

TEST_F(IntermediateJson, RefusesTextsThatWouldIndexOutsideTheTables) {
    struct Case {
        std::string text;
        const char* what;
    };
    // Each case holds one number beyond what the tables allow. Labels count from 1, so with 20
    // labels both 21 and 0 are refused.
    const std::vector<Case> outOfRange = {
        {R"({"p":{"4":[0]}})", "insert"},
        {R"({"p":{"0":[2]}})", "linker combination"},
        {R"({"c":{"c1":{"9":{"0":[[1,0]]}}}})", "insert of part 1"},
        {R"({"c":{"c2":{"0":{"0":[[21,0]]}}}})", "label"},
        {R"({"c":{"c2":{"0":{"0":[[0,0]]}}}})", "label 0"},
        {R"({"c":{"c2":{"0":{"0":[[1,3,0,0,0]]}}}})", "edit type"},
        {R"({"c":{"c2":{"0":{"0":[[1,0,500,0,0]]}}}})", "position"},
        {R"({"c":{"c2":{"0":{"0":[[1]]}}}})", "short candidate"},
        {R"({"c":{"c2":{"0":{"0":[[1,0,3,0]]}}}})", "tail not a multiple of three"},
        {R"({"a":{"a1":{"0":[7]}}})", "adjust combination"},
        {R"({"c":{"c3":{"99999":{"0":[[1,0]]}}}})", "offset"},
    };
    for (const Case& c : outOfRange) {
        CellKeyCaller caller(*annotator);
        EXPECT_THROW(caller.setFromIntermediateJSON(c.text), std::out_of_range) << c.what;
    }
    CellKeyCaller caller(*annotator);
    // The exception type distinguishes the failure: a syntax error gives ParseError, a key that is
    // not a number gives invalid_argument, and a string where a number belongs gives bad_cast.
    EXPECT_THROW(caller.setFromIntermediateJSON("{\"p\":"), JsonValue::ParseError);
    EXPECT_THROW(caller.setFromIntermediateJSON(R"({"p":{"x":[0]}})"), std::invalid_argument);
    EXPECT_THROW(caller.setFromIntermediateJSON(R"({"p":{"0":["a"]}})"), std::bad_cast);
}
