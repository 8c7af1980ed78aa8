/*
 * Checks how a YAML configuration file is loaded and read. A named file that cannot be used is
 * refused with its path and cause. A usable one overrides only the keys it sets under the
 * "Readforge" section, and a value that will not convert names its key. The NumberText tests check
 * that parsing and formatting keep a decimal point under a locale that prints a comma, and that
 * they follow the standard library's rules for signs, leading space and overflow.
 */
#include <gtest/gtest.h>

#include "Config.h"
#include "DecimalCommaLocale.h"
#include "NumberText.h"
#include "TestFiles.h"

namespace {

struct Thresholds {
    unsigned long r2Min, r2MinAtac, overlap;
    double quality, r1Snf, r2Snf, mismatch;
};

// Reads the seven thresholds from the "Readforge" section through configUnsigned and configDouble;
// keys the file leaves out come back as built-in values.
Thresholds read(const YAML::Node& document) {
    const YAML::Node section = document["Readforge"];
    return {configUnsigned(section, "Read 2 Minimum Length"),
            configUnsigned(section, "Read 2 Minimum Length ATAC"),
            configUnsigned(section, "Minimum Read Overlap"),
            configDouble(section, "Read Minimum Quality Score"),
            configDouble(section, "Read 1 Max Single Nucleotide Frequency"),
            configDouble(section, "Read 2 Max Single Nucleotide Frequency"),
            configDouble(section, "Maximum Percent Mismatch")};
}

// Built-in values of all seven thresholds.
void expectBuiltIn(const Thresholds& t) {
    EXPECT_EQ(t.r2Min, 40u);
    EXPECT_EQ(t.r2MinAtac, 30u);
    EXPECT_EQ(t.overlap, 25u);
    EXPECT_DOUBLE_EQ(t.quality, 20);
    EXPECT_DOUBLE_EQ(t.r1Snf, 0.55);
    EXPECT_DOUBLE_EQ(t.r2Snf, 0.80);
    EXPECT_DOUBLE_EQ(t.mismatch, 0.09);
}

TEST(Config, FilesThatChangeNothing) {
    ScratchFolder folder("readforge_config");
    // The three files are an empty file, a key at top level outside the section, and a file
    // setting only the ATAC length; each is expected to leave all seven thresholds at their
    // built-in values.
    const std::vector<std::string> files = {
        folder.file("empty.yml", ""),
        folder.file("top_level.yml", "Read 2 Minimum Length: 99\n"),
        folder.file("atac.yml", "Readforge:\n  Read 2 Minimum Length ATAC: 12\n"),
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        expectBuiltIn(read(loadConfigurationFile(file)));
    }
}

// A configuration file named on the command line that cannot be read or is not a configuration is
// refused, naming the file and the cause; only the default path may be absent or unusable.
TEST(Config, NamedFilesThatCannotBeUsedAreRefused) {
    ScratchFolder folder("readforge_config");
    std::filesystem::create_directory(folder / "folder.yml");
    const std::string plain = folder.file("plain.yml", "Readforge: {}\n");
    // Each case pairs a file with the cause its error must carry; a path that runs through a
    // regular file fails as "Not a directory".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {folder / "missing.yml", "No such file or directory"},
        {folder / "folder.yml", "Is a directory"},
        {plain + "/inner.yml", "Not a directory"},
        {folder.file("broken.yml", "Readforge: {Minimum Read Overlap: [\n"), "not YAML: "},
        {folder.file("scalar.yml", "42\n"), "its YAML is not a mapping of settings"},
        {folder.file("list.yml", "- Readforge\n"), "its YAML is not a mapping of settings"},
        {folder.file("scalar_section.yml", "Readforge: 7\n"), "\"Readforge\" is not a mapping of settings"},
    };
    for (const auto& [file, cause] : cases) {
        SCOPED_TRACE(file);
        try {
            loadConfigurationFile(file);
            ADD_FAILURE() << "the file was taken";
        } catch (const std::runtime_error& error) {
            // rfind from position 0 matches only at the start, so the message must begin with the
            // file and cause; further detail, such as the parser's, may follow.
            EXPECT_EQ(std::string(error.what()).rfind("Cannot use the configuration file " + file + ": " + cause, 0),
                      0U)
                << error.what();
        }
    }
}

TEST(Config, FileOverridesOnlyItsKeys) {
    ScratchFolder folder("readforge_config");
    // Other is not a threshold key and is taken without error; only Minimum Read Overlap changes.
    const std::string file = folder.file("one.yml", "Readforge:\n  Minimum Read Overlap: 30\n  Other: 1\n");
    const Thresholds t = read(loadConfigurationFile(file));
    EXPECT_EQ(t.overlap, 30u);
    EXPECT_EQ(t.r2Min, 40u);
    EXPECT_DOUBLE_EQ(t.r1Snf, 0.55);
}

TEST(Config, UnconvertibleValueNamesItsKey) {
    ScratchFolder folder("readforge_config");
    const YAML::Node document =
        loadConfigurationFile(folder.file("text.yml", "Readforge:\n  Minimum Read Overlap: many\n"));
    try {
        // Loading succeeded; the text "many" fails only when converted, as an invalid_argument
        // naming the key.
        configUnsigned(document["Readforge"], "Minimum Read Overlap");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Minimum Read Overlap"), std::string::npos);
    }
}

TEST(NumberText, DecimalCommaLocaleDoesNotChangeNumbers) {
    // Scope switches the locale to one with a decimal comma; the probe proves the switch took
    // effect before the parsers are checked.
    const decimal_comma::Scope locale;
    char probe[16];
    snprintf(probe, sizeof(probe), "%.2f", 0.5);
    ASSERT_STREQ(probe, "0,50");
    EXPECT_DOUBLE_EQ(parseRealText("0.55"), 0.55);
    EXPECT_DOUBLE_EQ(parseLeadingReal("91.50 rest"), 91.5);
    EXPECT_EQ(parseLeadingLongReal("1.25e2"), 125.0L);
    // 66.666666 rounds to 66.67 with a point, not a comma.
    EXPECT_EQ(fixedText(66.666666, 2), "66.67");
    EXPECT_EQ(scientificText(66.0L, 2), "6.60e+01");
    EXPECT_DOUBLE_EQ(configDouble(loadConfigurationFile("")["Readforge"], "Read 1 Max Single Nucleotide Frequency"),
                     0.55);
}

TEST(NumberText, ConversionsLikeTheStandardOnes) {
    EXPECT_EQ(parseUnsignedText(" 12abc"), 12u);
    // As with std::stoul, a minus sign wraps to the largest unsigned long instead of failing.
    EXPECT_EQ(parseUnsignedText("-1"), 18446744073709551615ul);
    EXPECT_THROW(parseUnsignedText("abc"), std::invalid_argument);
    // Too many digits gives out_of_range; no digits gives invalid_argument.
    EXPECT_THROW(parseUnsignedText("99999999999999999999999"), std::out_of_range);
    EXPECT_DOUBLE_EQ(parseRealText("0.55"), 0.55);
    EXPECT_THROW(parseRealText("x"), std::invalid_argument);
    // The leading parsers give 0 when there are no digits and accept a plus sign.
    EXPECT_EQ(parseLeadingUnsigned("x"), 0u);
    EXPECT_EQ(parseLeadingUnsigned("+3"), 3u);
}

}  // namespace
