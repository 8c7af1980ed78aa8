/*
 * Checks four numeric rules against hand-worked values: decimal rounding, the length and contents
 * of an evenly stepped range, near-equal split widths, and a pairwise single-precision sum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stats/ArrayRules.h"

using namespace stats;

// The value is scaled first and the product rounded half to even: 0.25 scales to 2.5 and rounds to
// 2, giving 0.2, while at -2 decimals 1250 scales to 12.5 and rounds to 12 (1200) but 13.5 rounds
// to 14 (1400).
TEST(ArrayRules, RoundingScalesThenRoundsHalfToEven) {
    const struct {
        double x;
        int decimals;
        double rounded;
    } cases[] = {{0.35, 1, 0.4}, {0.25, 1, 0.2},   {2.675, 2, 2.68}, {2.04, 1, 2.0},
                 {3.46, 1, 3.5}, {-0.05, 1, -0.0}, {1250, -2, 1200}, {1350, -2, 1400}};
    for (const auto& c : cases) EXPECT_EQ(round_decimals(c.x, c.decimals), c.rounded) << c.x;
}

TEST(ArrayRules, RangeLengthIsTheCeilingOfItsSpan) {
    // (3.5 - 2.0) / 0.1 is 15 steps; an empty or reversed span, or a NaN end, gives 0.
    EXPECT_EQ(arange_length(2.0, 3.5, 0.1), 15u);
    EXPECT_EQ(arange_length(1.0, 1.0, 0.1), 0u);
    EXPECT_EQ(arange_length(2.0, 1.0, 0.1), 0u);
    EXPECT_EQ(arange_length(1.0, std::nan(""), 0.1), 0u);
    const std::vector<double> grid = arange(2.0, 3.5, 0.1);
    ASSERT_EQ(grid.size(), 15u);
    EXPECT_DOUBLE_EQ(grid.back(), 3.4);
}

TEST(ArrayRules, SplitsAreNearEqualWiderFirst) {
    // 10 into 3 is 3 remainder 1, so only the first width gets the extra one; 2 into 5 leaves
    // three empty sections.
    EXPECT_EQ(array_split_widths(10, 3), (std::vector<std::size_t>{4, 3, 3}));
    EXPECT_EQ(array_split_widths(2, 5), (std::vector<std::size_t>{1, 1, 0, 0, 0}));
    EXPECT_EQ(array_split_widths(0, 2), (std::vector<std::size_t>{0, 0}));
    EXPECT_THROW(array_split_widths(3, 0), std::invalid_argument);
}

TEST(ArrayRules, SinglePrecisionSumIsPairwise) {
    const std::vector<float> tenths(1000, 0.1f);
    EXPECT_EQ(pairwise_sum(tenths.data(), tenths.size()), 100.000015f);  // a running sum gives 99.99905
    std::vector<float> sevenths;
    for (int i = 1; i <= 300; ++i) sevenths.push_back(static_cast<float>(i) / 7.0f);
    // 1 + 2 + ... + 300 is 45150, and 45150 / 7 is 6450.
    EXPECT_EQ(pairwise_sum(sevenths.data(), sevenths.size()), 6450.0f);
    EXPECT_EQ(pairwise_sum(sevenths.data(), 5), (1 + 2 + 3 + 4 + 5) / 7.0f);
}
