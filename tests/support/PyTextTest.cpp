/*
 * Checks the Python-compatible text helpers in support against fixed expectations: repr of reals
 * and of Value trees, Python-style rounding, and a JSON writer and reader. Each test feeds literal
 * inputs to one helper and compares the exact text or value it returns, so these expectations pin
 * the format other code writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DecimalCommaLocale.h"
#include "support/PyText.h"

using namespace support;

TEST(PyText, ReprOfRealsIsShortestRoundTrip) {
    // The cases cover the switch to exponent form below 1e-4 (1e-05 against 0.0001) and from 1e16
    // up (1e16 against 1e15), with exponents padded to two digits as in 1.234e-07. Whole reals
    // keep a ".0" suffix, and -0.0 keeps its sign.
    const std::pair<double, const char*> cases[] = {{12.0, "12.0"},
                                                    {0.1, "0.1"},
                                                    {1e-05, "1e-05"},
                                                    {1e16, "1e+16"},
                                                    {1e15, "1000000000000000.0"},
                                                    {0.0001, "0.0001"},
                                                    {-2.5, "-2.5"},
                                                    {0.0, "0.0"},
                                                    {-0.0, "-0.0"},
                                                    {1.5e300, "1.5e+300"},
                                                    {123456.789, "123456.789"},
                                                    {2.675, "2.675"},
                                                    {1.0 / 3, "0.3333333333333333"},
                                                    {5e-324, "5e-324"},
                                                    {1.234e-7, "1.234e-07"},
                                                    {std::nan(""), "nan"},
                                                    {HUGE_VAL, "inf"},
                                                    {-HUGE_VAL, "-inf"},
                                                    {96.5, "96.5"}};
    for (const auto& [x, text] : cases) EXPECT_EQ(repr_real(x), text) << text;
}

TEST(PyText, RoundIsOnTheBinaryValueWithTiesToEven) {
    struct Case {
        double x;
        int n;
        double expected;
    };
    // 2.675 and 1.005 are stored slightly below their decimal text, so they round down to 2.67 and
    // 1.0. 0.125, 0.375, 2.5, 1250.0 and 1350.0 are exact ties and go to the even digit: 0.12,
    // 0.38, 2.0, 1200.0, 1400.0. A negative n rounds to that power of ten, so 49.0 at -2 gives
    // 0.0.
    const Case cases[] = {{2.675, 2, 2.67},     {0.125, 2, 0.12},     {0.375, 2, 0.38},     {2.5, 0, 2.0},
                          {3.5, 0, 4.0},        {-2.5, 0, -2.0},      {1.005, 2, 1.0},      {3.98107, 2, 3.98},
                          {1234.5, -2, 1200.0}, {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {49.0, -2, 0.0},
                          {99.0, -2, 100.0},    {0.30103, 1, 0.3},    {1e300, 2, 1e300},    {12.345, 5, 12.345}};
    for (const auto& c : cases) EXPECT_EQ(py_round(c.x, c.n), c.expected) << c.x << " " << c.n;
    // 10 to the power 0.30103 lies just above 2, and the rounded result must print as 2.0 with no
    // leftover digits.
    EXPECT_EQ(repr_real(py_round(std::pow(10.0, 0.30103), 2)), "2.0");
    EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
    // Rounding up past the largest real overflows, as it does for the reference rounding.
    const double largest = std::numeric_limits<double>::max();
    // The largest double is about 1.7977e308, and rounding it to a multiple of 1e308 gives 2e308,
    // which no double can hold.
    EXPECT_THROW(py_round(largest, -308), std::overflow_error);
    EXPECT_EQ(py_round(largest, -300), 1.79769313e308);
}

TEST(PyText, ReprOfValues) {
    Dict d{{"a", 1}, {"b", List{Value("x"), Value(2.0), Value(), Value(true)}}, {"it's", "q\"x"}};
    EXPECT_EQ(py_repr(Value(d)), R"({'a': 1, 'b': ['x', 2.0, None, True], "it's": 'q"x'})");
    EXPECT_EQ(py_str(Value("plain")), "plain");
    EXPECT_EQ(py_str(Value(std::vector<std::string>{"WTA", "ATAC"})), "['WTA', 'ATAC']");
    EXPECT_EQ(py_repr_text("a\nb\\"), "'a\\nb\\\\'");
}

TEST(PyText, JsonDumpLayout) {
    Dict inner{{"z", 1}, {"a", 2.5}};
    Dict d{{"name", "Zoë ☃ 𝄞"}, {"count", 12},     {"ratio", 12.0},   {"nan", std::nan("")},
           {"inner", inner},    {"empty", List{}}, {"none", Value()}, {"flag", false}};
    // By default non-ASCII text is escaped, with a character outside the basic plane written as a
    // surrogate pair. 12 and 12.0 keep their int and real kinds, and NaN is written bare.
    EXPECT_EQ(json_dumps(Value(d)),
              R"({"name": "Zo\u00eb \u2603 \ud834\udd1e", "count": 12, "ratio": 12.0, "nan": NaN, )"
              R"("inner": {"z": 1, "a": 2.5}, "empty": [], "none": null, "flag": false})");
    JsonDumpOptions pretty;
    pretty.indent = 4;
    EXPECT_EQ(json_dumps(Value(Dict{{"a", List{1, 2}}, {"b", Dict{}}, {"c", -HUGE_VAL}}), pretty),
              "{\n    \"a\": [\n        1,\n        2\n    ],\n    \"b\": {},\n    \"c\": -Infinity\n}");
    JsonDumpOptions raw;
    raw.ensure_ascii = false;
    // With ensure_ascii off, é and DEL pass through raw, but the tab and the 0x01 control byte are
    // still escaped. The next check shows DEL is escaped when the option is left on.
    EXPECT_EQ(json_dumps(Value("é\t\x01\x7f"), raw), "\"é\\t\\u0001\x7f\"");
    EXPECT_EQ(json_dumps(Value("\x7f")), "\"\\u007f\"");
}

TEST(PyText, JsonReaderKeepsOrderKindsAndSpecialReals) {
    Value v = json_loads(R"( {"b": 1, "a": [1.0, 2e3, -0, NaN, Infinity, -Infinity], "c": {"x": "\u00e9\ud834\udd1e"},
                            "b": 3, "t": true, "n": null} )");
    const Dict& d = v.as_dict();
    std::vector<std::string> keys;
    for (const auto& [k, _] : d) keys.push_back(k);
    // A repeated key keeps the place of its first occurrence but the value of its last, so "b"
    // comes first and holds 3.
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "t", "n"}));
    EXPECT_EQ(d.at("b").as_int(), 3);
    const List& a = d.at("a").as_list();
    EXPECT_TRUE(a[0].is_real());
    // -0 has no fraction or exponent, so it reads back as an int, while 1.0 stays real.
    EXPECT_TRUE(a[2].is_int());
    EXPECT_TRUE(std::isnan(a[3].as_real()));
    EXPECT_EQ(a[5].as_real(), -HUGE_VAL);
    EXPECT_EQ(d.at("c")["x"].as_text(), "é𝄞");
    EXPECT_EQ(json_dumps(v), R"({"b": 3, "a": [1.0, 2000.0, 0, NaN, Infinity, -Infinity], )"
                             R"("c": {"x": "\u00e9\ud834\udd1e"}, "t": true, "n": null})");
}

TEST(PyText, JsonReaderReportsWhereItFails) {
    // The cases are a missing value, an unclosed list, a missing colon, a leading zero, trailing
    // text, an integer beyond 64 bits and a raw newline inside a string.
    for (const char* bad : {"{\"a\": }", "[1, 2", "{\"a\" 1}", "01", "[1] x", "99999999999999999999", "\"a\nb\""}) {
        EXPECT_THROW(json_loads(bad), std::invalid_argument) << bad;
    }
    try {
        json_loads("{\n  \"a\": tru }");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

TEST(PyText, SinglePrecisionRealsAreShortenedInTheirOwnPrecision) {
    const std::pair<float, const char*> cases[] = {{0.35f, "0.35"},
                                                   {0.1f, "0.1"},
                                                   {1e-05f, "1e-05"},
                                                   {3.4e38f, "3.4e+38"},
                                                   {16777216.0f, "16777216.0"},
                                                   {100.000015f, "100.000015"},
                                                   {-0.0f, "-0.0"},
                                                   {std::nanf(""), "nan"}};
    // Each float is shortened to the fewest digits that read back as the same float, so 0.35f
    // prints as 0.35. 16777216 is 2 to the 24th and is still exact.
    for (const auto& [x, text] : cases) EXPECT_EQ(repr_float32(x), text) << text;
    EXPECT_EQ(repr_real(0.35f), "0.3499999940395355");  // the same value shortened as a double
}

// Under a locale whose decimal sign is a comma, number text is read and written as everywhere else.
TEST(PyText, NumbersDoNotFollowTheLocale) {
    const decimal_comma::Scope locale;
    char* end = nullptr;
    const char* text = "91.50,rest";
    EXPECT_EQ(real_from_text(text, &end), 91.5);
    // Reading stops at the comma after "91.50", five characters in, instead of taking the comma as
    // the decimal sign.
    EXPECT_EQ(end, text + 5);
    EXPECT_EQ(fixed_text(66.666, 2), "66.67");
    EXPECT_EQ(py_round(2.675, 2), 2.67);
    EXPECT_EQ(py_round(1250.0, -2), 1200.0);
    EXPECT_EQ(json_dumps(json_loads(R"({"a": 91.50, "b": [1e-05, 2.5]})")), R"({"a": 91.5, "b": [1e-05, 2.5]})");
}
