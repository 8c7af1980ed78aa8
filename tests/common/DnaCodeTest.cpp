/*
 * Pins encodeDNAStr to fixed codes and shows where distinct inputs share one, such as lowercase n
 * encoding like N and an X in ANA encoding like the N.
 */
#include <gtest/gtest.h>

#include <string>

#include "DnaCode.h"

TEST(DnaCode, KnownValues) {
    struct Case {
        std::string text;
        uint64_t code;
    };
    const Case cases[] = {
        {"", 0}, {"A", 1}, {"C", 65}, {"N", 257}, {"n", 257}, {"AC", 66}, {"CA", 514}, {"GATTACA", 34439687},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeDNAStr(c.text), c.code) << c.text;
}

TEST(DnaCode, DistinctUpToNineteenBasesAndLossyBeyond) {
    const std::string nineteen(19, 'T');
    // Up to nineteen characters, changing only the first character still changes the code.
    EXPECT_NE(encodeDNAStr(nineteen), encodeDNAStr("A" + nineteen.substr(1)));
    EXPECT_NE(encodeDNAStr("ACGT"), encodeDNAStr("ACGA"));
    EXPECT_NE(encodeDNAStr("A"), encodeDNAStr("AA"));  // the length tells them apart
    // Twenty characters: the first character's bits are shifted out.
    const std::string tail(19, 'G');
    EXPECT_EQ(encodeDNAStr("C" + tail), encodeDNAStr("T" + tail));
    EXPECT_EQ(encodeDNAStr("ANA"), encodeDNAStr("AXA"));
}
