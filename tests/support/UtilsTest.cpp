/*
 * Checks that utils::clean_up_decimals rounds each finite real to three decimals and passes ints,
 * text, infinity and NaN through with their kinds unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/Utils.h"

using namespace support;

TEST(Utils, CleanUpDecimalsRoundsFiniteRealsAndKeepsKinds) {
    const List cleaned = utils::clean_up_decimals(
        {316.22776601683796, Value(std::int64_t{316}), "TRUE", 0.0, 1.0005, HUGE_VAL, std::nan(""), -1.23456});
    ASSERT_EQ(cleaned.size(), 8u);
    EXPECT_EQ(cleaned[0], Value(316.228));
    EXPECT_TRUE(cleaned[1].is_int());
    EXPECT_EQ(cleaned[2], Value("TRUE"));
    // 0.0 must come back as a real, not become the int 0.
    EXPECT_TRUE(cleaned[3].is_real());
    EXPECT_EQ(cleaned[4], Value(1.0));  // 1.0005 is just below the half in binary
    EXPECT_EQ(cleaned[5], Value(HUGE_VAL));
    EXPECT_TRUE(std::isnan(cleaned[6].as_real()));
    EXPECT_EQ(cleaned[7], Value(-1.235));
}
