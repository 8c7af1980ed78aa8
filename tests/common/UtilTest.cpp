/*
 * Checks the helpers of Util.h by feeding them literal inputs and comparing exact outputs, so a
 * changed format or message fails a test. Ranges are clamped to a read, and the string_view
 * overload must return a view into the same buffer. The other tests cover 1-based cell labels,
 * prefix and suffix checks, bounded substring replacement with its error, the Levenshtein edit
 * index, assay type text in both directions, fixed-precision numbers, splitting and joining, and
 * the shape of a timestamp.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "Util.h"

TEST(Util, SubstringClampsRangesToTheRead) {
    struct Case {
        Range range;
        std::string expected;
    };
    const std::string read = "ACGTACGT";
    // Ranges are half-open, so {2, 5} takes positions 2, 3 and 4, giving "GTA". An end past the
    // read is cut to its length, so {6, 20} gives "GT". A start at or past the read's size gives
    // "", and so does start equal to end. UINT64_MAX as the end must clamp without overflowing and
    // yield the whole read.
    const Case cases[] = {
        {{2, 5, 1}, "GTA"}, {{6, 20, 1}, "GT"},         {{10, 12, 1}, ""},
        {{3, 3, 1}, ""},    {{0, 8, 1}, read},          {{5, 2, 1}, "CGT"},  // end below start runs to the end
        {{8, 9, 1}, ""},    {{0, UINT64_MAX, 1}, read},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(substring(read, c.range), c.expected) << c.range.start << "," << c.range.end;
        const std::string_view view = substring(std::string_view(read), c.range);
        EXPECT_EQ(view, c.expected);
        // The pointer checks run only on a non-empty view, since an empty view's data pointer need
        // not lie inside the read.
        if (!view.empty()) {
            EXPECT_GE(view.data(), read.data());
            EXPECT_LE(view.data() + view.size(), read.data() + read.size());
        }
    }
    EXPECT_EQ(substring(read, Range{1, 3, 1}), "CG");
    EXPECT_EQ(substring(std::string_view(read), Range{1, 3, 1}), "CG");
}

TEST(Util, CellIndexFromLabel) {
    // The labels are 1-based. With n = 384, {3, 5, 7} gives 2·384·384 + 4·384 + 7 = 294912 + 1536
    // + 7 = 296455, so {1, 1, 1} is cell 1 and {96, 96, 96} with n = 96 is the last cell, 96³.
    EXPECT_EQ(cellIndexFromLabel({1, 1, 1}, 96), 1u);
    EXPECT_EQ(cellIndexFromLabel({96, 96, 96}, 96), 96u * 96u * 96u);
    EXPECT_EQ(cellIndexFromLabel({2, 1, 1}, 96), 96u * 96u + 1u);
    EXPECT_EQ(cellIndexFromLabel({3, 5, 7}, 384), 2u * 384u * 384u + 4u * 384u + 7u);
}

TEST(Util, PrefixAndSuffix) {
    // An empty prefix or suffix always matches, and a text shorter than the pattern never does, as
    // "gz" against ".gz" shows.
    EXPECT_FALSE(strStartsWith("abc", "abcd"));
    EXPECT_TRUE(strStartsWith("abc", ""));
    EXPECT_TRUE(strStartsWith("abc", "ab"));
    EXPECT_FALSE(strStartsWith("abc", "b"));
    EXPECT_TRUE(strEndsWith("abc", ""));
    EXPECT_TRUE(strEndsWith("R1.fastq.gz", ".gz"));
    EXPECT_FALSE(strEndsWith("R1.fastq.gz", ".fq.gz"));
    EXPECT_FALSE(strEndsWith("gz", ".gz"));
}

TEST(Util, SubstrReplace) {
    struct Case {
        std::string text, target, replacement;
        int32_t count;
        std::string expected;
    };
    // A count of -1 replaces every match, 0 replaces none, and a positive count replaces that many
    // from the left. Matches do not overlap and the inserted text is not searched again, so "aa"
    // becomes "aaaa" and "aaa" with "aa" becomes "ba". An empty target passes on an empty text or
    // with count 0.
    const Case cases[] = {
        {"ababab", "ab", "x", -1, "xxx"},
        {"ababab", "ab", "x", 1, "xabab"},
        {"ababab", "ab", "x", 0, "ababab"},
        {"aa", "a", "aa", -1, "aaaa"},
        {"aaa", "aa", "b", -1, "ba"},
        {"abc", "z", "y", -1, "abc"},
        {"", "", "y", -1, ""},
        {"abc", "", "y", 0, "abc"},
        {"ababab", "ab", "", 2, "ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(substrReplace(c.text, c.target, c.replacement, c.count), c.expected) << c.text << " " << c.count;
    }
    // An empty target on a non-empty text with count 1 must throw std::invalid_argument with
    // exactly this message.
    try {
        substrReplace("abc", "", "y", 1);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "The target substring shall not be the empty string");
    }
}

TEST(Util, EditTypeToIndex) {
    EXPECT_EQ(edit_type_to_index(Levenshtein::SUBSTITUTE), 0u);
    EXPECT_EQ(edit_type_to_index(Levenshtein::DELETE), 1u);
    EXPECT_EQ(edit_type_to_index(Levenshtein::INSERT), 2u);
    // Integers cast to EditType that are not one of the three named edits must throw rather than
    // map to an index.
    for (int32_t bad : {0, 4, -1}) {
        try {
            edit_type_to_index(static_cast<Levenshtein::EditType>(bad));
            FAIL() << "expected std::invalid_argument for " << bad;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Unknown Levenshtein edit type");
        }
    }
}

TEST(Util, AssayTypeText) {
    // Parsing ignores letter case ("Wta" is WTA) but not surrounding spaces, and any other text
    // gives NONE. Printing has no text for ATAC and prints "NONE" for it, while Targeted
    // round-trips.
    EXPECT_EQ(strToAssayType("targeted"), TARGETED);
    EXPECT_EQ(strToAssayType("atac"), ATAC);
    EXPECT_EQ(strToAssayType("Wta"), WTA);
    for (const char* other : {" WTA", "", "WTA ", "RNA"}) EXPECT_EQ(strToAssayType(other), NONE) << other;
    EXPECT_EQ(assayTypeToStr(WTA), "WTA");
    EXPECT_EQ(assayTypeToStr(TARGETED), "Targeted");
    EXPECT_EQ(strToAssayType(assayTypeToStr(TARGETED)), TARGETED);
    EXPECT_EQ(assayTypeToStr(ATAC), "NONE");
    EXPECT_EQ(assayTypeToStr(NONE), "NONE");
}

TEST(Util, NumbersAsText) {
    // Fixed notation with exactly the given number of decimals, padding with zeros; precision 0
    // prints no decimal point.
    EXPECT_EQ(doubleToStringWithPrecision(3.14159, 2), "3.14");
    EXPECT_EQ(doubleToStringWithPrecision(0.1, 3), "0.100");
    EXPECT_EQ(doubleToStringWithPrecision(1.0, 3), "1.000");
    EXPECT_EQ(doubleToStringWithPrecision(1.0, 0), "1");
}

TEST(Util, SplitAndJoin) {
    using Fields = std::vector<std::string>;
    // An empty text gives no fields. A trailing delimiter adds no field, but a leading or doubled
    // one keeps its empty field, so "," gives one empty field and "a,,b," gives three.
    EXPECT_EQ(strSplit("", ','), Fields{});
    EXPECT_EQ(strSplit(",", ','), Fields{""});
    EXPECT_EQ(strSplit("a,b", ','), (Fields{"a", "b"}));
    EXPECT_EQ(strSplit("a,,b,", ','), (Fields{"a", "", "b"}));
    EXPECT_EQ(strSplit(",a", ','), (Fields{"", "a"}));
    EXPECT_EQ(strSplit("abc", ','), Fields{"abc"});

    EXPECT_EQ(join(Fields{}, ","), "");
    EXPECT_EQ(join(Fields{"a"}, ","), "a");
    EXPECT_EQ(join(Fields{"a", "", "b"}, ", "), "a, , b");
    // join accepts any container whose elements can be streamed, numbers included, and follows
    // iteration order, so a std::set comes out sorted.
    EXPECT_EQ(join(std::vector<unsigned long>{1, 20, 18446744073709551615ul}, "-"), "1-20-18446744073709551615");
    EXPECT_EQ(join(std::set<std::string>{"b", "a"}, ";"), "a;b");
}

TEST(Util, Timestamp) {
    const std::string stamp = get_timestamp();
    // 21 characters: '[', ten characters, a space at index 11, eight characters, and ']' at index
    // 20.
    ASSERT_EQ(stamp.size(), 21u) << stamp;
    EXPECT_EQ(stamp.front(), '[');
    EXPECT_EQ(stamp[11], ' ');
    EXPECT_EQ(stamp.back(), ']');
}
