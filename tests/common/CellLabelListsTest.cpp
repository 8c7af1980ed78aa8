/*
 * Tests the cell label lists and the label generator tool's helpers against each other. It checks
 * the distance functions on hand-worked pairs and each list against the rules the tool holds for
 * it. It checks the lookup by edition, segment and 1-based number, and a byte-for-byte match
 * between the tool's output and the checked-in include file. The generator test needs the tool
 * built in the same directory as this test program and PROJECT_SOURCE_DIR set in the environment.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "../../tools/celllabels/LabelRules.h"
#include "CellLabelLists.h"
#include "Constants.h"

namespace {

// Any version character other than 'A' selects version B.
CellLabelVersion versionOf(const celllabels::ListRules& rules) {
    return rules.version == 'A' ? CellLabelVersion::A : CellLabelVersion::B;
}

// Appends 4096-byte chunks until fread returns 0, which happens at end of stream and on a read
// error alike, so an error only yields a shorter text.
std::string readAll(FILE* stream) {
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, n);
    return text;
}

}  // namespace

TEST(CellLabelLists, DistanceFunctionsMeasureWhatTheRulesMean) {
    struct Case {
        const char* a;
        const char* b;
        size_t hamming;
        size_t levenshtein;
    };
    // In the last case the first string loses its G at index 2 and gains an A at the end: two
    // edits, yet positions 2 through 7 all differ, giving a Hamming distance of 6.
    const Case cases[] = {
        {"ACGTACGTA", "ACGTACGTA", 0, 0}, {"ACGTACGTA", "ACGTACGTT", 1, 1},
        {"ACGTACGTA", "CGTACGTAC", 9, 2},  // shifted by one: many mismatches, two edits
        {"AAAAAAAAA", "TTTTTTTTT", 9, 9}, {"ACGTACGTA", "ACTACGTAA", 6, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(celllabels::hammingDistance(c.a, c.b), c.hamming) << c.a << " " << c.b;
        EXPECT_EQ(celllabels::levenshteinDistance(c.a, c.b), c.levenshtein) << c.a << " " << c.b;
    }
}

TEST(CellLabelLists, EveryListKeepsItsRules) {
    for (const celllabels::ListRules& rules : celllabels::LIST_RULES) {
        const std::vector<std::string>& list = cellLabelList(versionOf(rules), rules.segment);
        // The test reads a pair of equal indices as no pair breaking the rule; otherwise the
        // message names both offending labels.
        const auto pair = celllabels::firstPairBreakingRule(list, rules.rule);
        EXPECT_EQ(pair[0], pair[1]) << rules.name << ": labels " << list[pair[0]] << " and " << list[pair[1]];
        EXPECT_TRUE(celllabels::keepsRules(list, rules)) << rules.name;
        // A set of the labels as large as the list means no label repeats.
        EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size()) << rules.name;
    }
}

TEST(CellLabelLists, ListsOfOneSegmentAndTheVersionAListsAreDisjoint) {
    // Collects version A labels across all three segments, so a repeat within one list or between
    // segments makes the insert fail.
    std::set<std::string> versionA;
    for (unsigned segment = 1; segment <= 3; ++segment) {
        const auto& a = cellLabelList(CellLabelVersion::A, segment);
        const auto& b = cellLabelList(CellLabelVersion::B, segment);
        for (const std::string& label : a) EXPECT_TRUE(versionA.insert(label).second) << label;
        // Version B labels are checked only against the version A list of the same segment.
        for (const std::string& label : b) EXPECT_EQ(std::count(a.begin(), a.end(), label), 0) << label;
    }
}

TEST(CellLabelLists, ConstantsNameTheSameLists) {
    // Comparing addresses shows the named constants are the very objects the lookup returns.
    EXPECT_EQ(&VECTOR_STRING_CELL_KEY_1_VERSION_A, &cellLabelList(CellLabelVersion::A, 1));
    EXPECT_EQ(&VECTOR_STRING_CELL_KEY_2_VERSION_A, &cellLabelList(CellLabelVersion::A, 2));
    EXPECT_EQ(&VECTOR_STRING_CELL_KEY_3_VERSION_A, &cellLabelList(CellLabelVersion::A, 3));
    EXPECT_EQ(&VECTOR_STRING_CELL_KEY_1_VERSION_B, &cellLabelList(CellLabelVersion::B, 1));
    EXPECT_EQ(&VECTOR_STRING_CELL_KEY_2_VERSION_B, &cellLabelList(CellLabelVersion::B, 2));
    EXPECT_EQ(&VECTOR_STRING_CELL_KEY_3_VERSION_B, &cellLabelList(CellLabelVersion::B, 3));
    EXPECT_EQ(VECTOR_STRING_CELL_KEY_1_VERSION_A.size(), 96u);
    EXPECT_EQ(VECTOR_STRING_CELL_KEY_3_VERSION_B.size(), 384u);
}

TEST(CellLabelLists, LabelByEditionSegmentAndNumber) {
    EXPECT_EQ(cellLabel("V1", 1, 1), "GTCGCTATA");
    EXPECT_EQ(cellLabel("Nova", 2, 3), "TGTGAAGAA");
    EXPECT_EQ(cellLabel("Nova", 3, 96), "CATAGGTCA");
    EXPECT_EQ(cellLabel("NovaV2", 1, 384), "ACACTAATT");
    EXPECT_EQ(cellLabel("NovaV2", 2, 2), "TTGTGGTAG");
    EXPECT_EQ(cellLabelVersionOf("V1"), CellLabelVersion::A);
    EXPECT_EQ(cellLabelVersionOf("NovaV2"), CellLabelVersion::B);

    EXPECT_THROW(cellLabel("V2", 1, 1), std::invalid_argument);
    // Edition names match case-sensitively; an unknown edition throws invalid_argument, while a
    // bad segment or number throws out_of_range.
    EXPECT_THROW(cellLabel("novav2", 1, 1), std::invalid_argument);
    // Segments run 1 to 3 and numbers from 1 up to the list size, 96 for V1 and 384 for NovaV2, so
    // 97 and 385 fall outside.
    EXPECT_THROW(cellLabel("V1", 0, 1), std::out_of_range);
    EXPECT_THROW(cellLabel("V1", 4, 1), std::out_of_range);
    EXPECT_THROW(cellLabel("V1", 1, 0), std::out_of_range);
    EXPECT_THROW(cellLabel("V1", 1, 97), std::out_of_range);
    EXPECT_NO_THROW(cellLabel("NovaV2", 3, 384));
    EXPECT_THROW(cellLabel("NovaV2", 3, 385), std::out_of_range);
}

TEST(CellLabelLists, GeneratorReproducesTheCheckedInData) {
    const char* sourceDir = std::getenv("PROJECT_SOURCE_DIR");
    // Without the variable the checked-in file cannot be located, so the test is skipped rather
    // than failed.
    if (!sourceDir) GTEST_SKIP() << "run through ctest to find the checked-in data";
    std::ifstream checkedIn(std::string(sourceDir) + "/common/CellLabelLists.inc");
    std::stringstream expected;
    expected << checkedIn.rdbuf();

    // The generator is built next to this test program.
    const std::string command =
        "'" + std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/celllabels'";
    // The single quotes keep a build directory path containing spaces as one shell word.
    FILE* generator = popen(command.c_str(), "r");
    ASSERT_NE(generator, nullptr);
    const std::string generated = readAll(generator);
    // pclose returns 0 only when the shell running the generator exited with status 0.
    EXPECT_EQ(pclose(generator), 0);
    EXPECT_EQ(generated, expected.str());
}
