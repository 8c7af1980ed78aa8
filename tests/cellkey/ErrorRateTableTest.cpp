/*
 * Tests the error model that is fitted after pass 2: the random draws it uses, the tables it fills
 * from merged statistics, how combinations without calls are marked, and the valid-part threshold
 * as read pairs accumulate. Each table test builds a small annotator and merges hand-made
 * statistics through updateStatistics. It then fits with updateLogProbabilityTables and a seed,
 * and inspects the resulting ErrorRateTable.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "CellKeyTestSupport.h"
#include "ErrorRateTable.h"

TEST(ErrorRateDraws, MatchTheStandardLibraryForms) {
    // The search draws a canonical uniform from two outputs and the second value of a polar pair, as a
    // freshly made normal distribution does.
    std::mt19937 ours(12345), theirs(12345);
    // Both generators start from the same seed and must consume the same number of outputs per
    // draw, or the streams drift apart and later rounds differ.
    for (int k = 0; k < 200; ++k) {
        EXPECT_EQ(canonicalUniform(ours), (std::generate_canonical<double, 53>(theirs)));
        // A new distribution is made every round so that it starts each draw fresh, as the
        // search's draw does.
        std::normal_distribution<double> fresh;
        EXPECT_EQ(polarNormal(ours), fresh(theirs));
    }
}

namespace {

// Statistics as passes 1 and 2 might leave them for a V1 library.
void fillCounts(CellKeyStatistics& s) {
    // Of the 9000 calls, 8000 + 800 + 100 = 8900 have at most two edits; the remaining 100 calls
    // and the pass-2 misses leave room above that for the valid-read estimate.
    s._n_valid_read_pairs = 10000;
    s._n_called = 9000;
    s._calls[0][0] = 9000;
    s._perfect_calls[0][0] = 8000;
    s._one_edit_calls[0][0] = 800;
    s._two_edit_calls[0][0] = 100;
    s._n_pass2_one_edit_misses = 50;
    s._n_pass2_multi_edit_misses = 80;
    s._n_no_combination = 20;
    // V1 error counts cover 52 positions for combination [0][0] in three categories; the first
    // varies from 10 to 14 with p % 5, so the positions are not uniform.
    for (size_t p = 0; p < 52; ++p) {
        s._error_count_table._counts[0][0][0][p] = 10.0 + static_cast<double>(p % 5);
        s._error_count_table._counts[0][0][1][p] = 2.0;
        s._error_count_table._counts[0][0][2][p] = 1.0;
    }
}

}  // namespace

// Two annotators fed the same counts and seed must produce identical tables, which makes the
// seeded fit repeatable.
TEST(ErrorRateTable, SameSeedSameTablesAndFiniteLogProbabilities) {
    auto first = cellkey_test::smallAnnotator("V1");
    auto second = cellkey_test::smallAnnotator("V1");
    for (Annotator* annotator : {first.get(), second.get()}) {
        CellKeyStatistics statistics = annotator->makeStatistics();
        fillCounts(statistics);
        annotator->updateStatistics(statistics);
        annotator->updateLogProbabilityTables(42);
    }
    const ErrorRateTable& a = first->getErrorRateTable();
    const ErrorRateTable& b = second->getErrorRateTable();
    EXPECT_EQ(a._valid_read_estimates, b._valid_read_estimates);
    EXPECT_EQ(a._region_edit_log_probabilities, b._region_edit_log_probabilities);
    // The estimate must exceed the 8900 calls with at most two edits and stay at most 9980 of the
    // 10000 valid pairs.
    EXPECT_GT(a._valid_read_estimates[0][0], 8900.0);
    EXPECT_LE(a._valid_read_estimates[0][0], 9980.0);
    EXPECT_TRUE(std::isfinite(a._region_base_log_probabilities[0][0]));
    EXPECT_LT(a._region_base_log_probabilities[0][0], 0.0);
    EXPECT_LT(a._region_edit_log_probabilities[0][0][0][3], 0.0);
    EXPECT_TRUE(std::isfinite(a._part2_base_log_probabilities[0]));
    EXPECT_TRUE(std::isfinite(a._part3_edit_log_probabilities[0][1][2]));
    // With no edits, part 1 gives exactly the base log probability of indices 0 and 0.
    EXPECT_DOUBLE_EQ(a.getPartProbability(1, {}, 0, 0), a._part1_base_log_probabilities[0][0]);
    // Part numbers are limited to 1 to 3; part 4 throws.
    EXPECT_THROW(a.getPartProbability(4, {}, 0, 0), std::invalid_argument);
    Levenshtein::EditOperation far{Levenshtein::EditType::SUBSTITUTE, 500, 500};
    // An edit at position 500 lies beyond the tables and gives minus infinity instead of an
    // out-of-range read.
    EXPECT_EQ(a.getPartProbability(2, {far}, 0, 0), -std::numeric_limits<double>::infinity());
}

// Only combination [0][0] of Nova's 4 inserts × 2 linker combinations gets calls. Every other
// combination must be marked invalid, with a base log probability of minus infinity instead of
// NaN.
TEST(ErrorRateTable, CombinationsWithoutCallsAreUnusableNotNaN) {
    auto annotator = cellkey_test::smallAnnotator("Nova");
    CellKeyStatistics statistics = annotator->makeStatistics();
    statistics._n_valid_read_pairs = 1000;
    statistics._n_called = 900;
    statistics._calls[0][0] = 900;
    statistics._perfect_calls[0][0] = 850;
    statistics._one_edit_calls[0][0] = 40;
    statistics._two_edit_calls[0][0] = 5;
    // Nova error counts cover 38 positions.
    for (size_t p = 0; p < 38; ++p) statistics._error_count_table._counts[0][0][0][p] = 2.0;
    annotator->updateStatistics(statistics);
    annotator->updateLogProbabilityTables(7);
    const ErrorRateTable& table = annotator->getErrorRateTable();
    EXPECT_TRUE(std::isfinite(table._region_base_log_probabilities[0][0]));
    EXPECT_FALSE(table._invalid_combinations[0][0]);
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = 0; j < 2; ++j) {
            if (i == 0 && j == 0) continue;
            EXPECT_TRUE(table._invalid_combinations[i][j]);
            EXPECT_EQ(table._region_base_log_probabilities[i][j], -std::numeric_limits<double>::infinity());
            // getPartProbability takes the two indices in the opposite order to the arrays, so j
            // comes before i here.
            EXPECT_FALSE(std::isnan(table.getPartProbability(1, {}, j, i)));
        }
    }
    // The part-2 maxima come from the one valid combination, not from a NaN of another.
    EXPECT_TRUE(std::isfinite(table._part2_base_log_probabilities[0]));
    for (double value : table._part2_edit_log_probabilities[0][0]) EXPECT_TRUE(std::isfinite(value));
}

TEST(ErrorRateTable, ValidPartThreshold) {
    auto annotator = cellkey_test::smallAnnotator("V1");
    // Before any statistics are merged, the threshold is 0.
    EXPECT_EQ(annotator->getProbabilityValidPartThreshold(), 0.0);
    uint64_t merged = 0;
    for (auto [pairs, expected] :
         std::vector<std::pair<uint64_t, double>>{{1, -0.6931471805599453}, {1000, -7.2746}, {1000000, -14.1820}}) {
        CellKeyStatistics statistics = annotator->makeStatistics();
        // updateStatistics adds to what is already merged, so only the difference is sent. The
        // totals seen are 1, 1000 and 1000000 pairs.
        statistics._n_valid_read_pairs = pairs - merged;
        merged = pairs;
        annotator->updateStatistics(statistics);
        EXPECT_NEAR(annotator->getProbabilityValidPartThreshold(), expected, 1e-4) << pairs;
    }
}
