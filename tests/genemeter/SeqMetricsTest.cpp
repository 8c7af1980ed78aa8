/*
 * Tests readQualityMetrics, which loads a JSON file and returns the quality block of each listed
 * library, and writeSeqMetrics, which writes the sectioned CSV summary from LibraryMetrics and
 * those blocks. BLOCK is one library's block with every count zero and a Q30 percentage of 57.
 * Every failure tested is a runtime_error whose message names the file, and where relevant the
 * library and key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "SeqMetrics.h"
#include "TestSupport.h"

namespace {

const std::string BLOCK =
    "{\"Total number of reads\": 0, \"Overlapping reads\": 0, \"Short reads\": 0, \"Low quality score per base "
    "reads\": 0, \"High single nucleotide frequency reads\": 0, \"Number of reads after quality filtering\": 0, "
    "\"Percentage of Q30 bases in filtered R2 reads\": 57}";

// One entry per library name passed alongside, L and then Combined_stats.
std::vector<LibraryMetrics> oneLibrary() {
    std::vector<LibraryMetrics> metrics;
    metrics.emplace_back("", AssayType::WTA, AB_UMI_ONLY, false, "");
    metrics.emplace_back("", AssayType::WTA, AB_UMI_ONLY, false, "");
    return metrics;
}

TEST(SeqMetrics, EmptyHeaderZeroTotalsAndNaSections) {
    testsupport::WorkingDir dir;
    // The Other block is not in the requested list, so it must not affect the output.
    testsupport::writeFile("quality.json", "{\"Read Quality Metrics\": {\"L\": " + BLOCK +
                                               ", \"Combined_stats\": " + BLOCK + ", \"Other\": " + BLOCK + "}}");
    std::vector<LibraryMetrics> metrics = oneLibrary();
    writeSeqMetrics("base_SeqMetrics.csv", "num_vdj_reads.json", "", metrics, {"L", "Combined_stats"},
                    readQualityMetrics("quality.json", {"L", "Combined_stats"}));
    const std::string csv = testsupport::readFile("base_SeqMetrics.csv");
    EXPECT_TRUE(csv.starts_with("#Read_Filtering#\n"));
    // Each count is followed by its percentage. With zero totals, each 0/0 prints as -nan, while
    // 57 prints with two decimals.
    EXPECT_NE(csv.find("\n0,0,-nan,0,-nan,0,-nan,0,-nan,0,-nan,57.00,L\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("#Sample_Tags#\nTotal_Reads,"), std::string::npos);
    EXPECT_NE(csv.find("\nNA,NA,NA,NA,NA,NA,NA,NA,NA,NA,Combined_stats\n"), std::string::npos);
    EXPECT_TRUE(csv.ends_with("NA,NA,NA,NA,NA,NA,NA,NA,NA,Combined_stats\n"));
    // No VDJ species is set, so no VDJ reads file is written.
    EXPECT_FALSE(std::filesystem::exists("num_vdj_reads.json"));
}

// The quality metrics are checked when they are read, before anything is written.
TEST(SeqMetrics, ReadQualityProblems) {
    testsupport::WorkingDir dir;
    const std::vector<std::string> libraries = {"L", "Combined_stats"};
    // A file that cannot be loaded is named with the cause.
    testsupport::writeFile("cut.json", "{\"Read Quality Metrics\": ");
    std::filesystem::create_directory("folder.json");
    const std::vector<std::pair<std::string, std::string>> unloadable = {
        {"missing.json", "Could not load qualityMetricsFile: missing.json: No such file or directory"},
        {"folder.json", "Could not load qualityMetricsFile: folder.json: Is a directory"},
        {"cut.json", "Could not load qualityMetricsFile: cut.json: not JSON: "}};
    for (const auto& [file, message] : unloadable) {
        try {
            readQualityMetrics(file, libraries);
            ADD_FAILURE() << file << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(message)) << error.what();
            // The cause must come from the failure itself; "Success" in the text would mean no
            // cause was captured.
            EXPECT_EQ(std::string(error.what()).find("Success"), std::string::npos) << error.what();
        }
    }

    // Without the top-level section, the first requested library, L, is reported missing.
    testsupport::writeFile("quality.json", "{\"Something\": {}}");
    try {
        readQualityMetrics("quality.json", libraries);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "The Read Quality Metrics json file quality.json is missing information for the library: L, "
                     "cannot create the metrics summary file !");
    }
    // With only L present, the report names Combined_stats.
    testsupport::writeFile("quality.json", "{\"Read Quality Metrics\": {\"L\": " + BLOCK + "}}");
    try {
        readQualityMetrics("quality.json", libraries);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("for the library: Combined_stats"), std::string::npos);
    }
    // A top-level array fails as well.
    testsupport::writeFile("quality.json", "[1]");
    EXPECT_THROW(readQualityMetrics("quality.json", libraries), std::runtime_error);
}

// A library block lacking a value, or holding text where a number belongs, names the file, the library
// and the key.
TEST(SeqMetrics, MissingOrNonNumericQualityValuesNameTheKeyAndFile) {
    testsupport::WorkingDir dir;
    struct Case {
        std::string block;
        std::string message;
    };
    const std::string prefix = "The Read Quality Metrics json file quality.json, library L: ";
    // A block holding only the first key reports Overlapping reads. Text "12" and null count as
    // not numbers. A non-object entry is rejected.
    const Case cases[] = {
        {"{\"Total number of reads\": 0}", prefix + "the value of \"Overlapping reads\" is missing"},
        {BLOCK.substr(0, BLOCK.find("\"Short reads\"")) + "\"Short reads\": \"12\"}",
         prefix + "the value of \"Short reads\" is not a number"},
        {std::string(BLOCK).replace(BLOCK.find(": 57}"), 5, ": null}"),
         prefix + "the value of \"Percentage of Q30 bases in filtered R2 reads\" is not a number"},
        {"[0]", prefix + "the entry is not an object"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(
            "quality.json", "{\"Read Quality Metrics\": {\"L\": " + c.block + ", \"Combined_stats\": " + BLOCK + "}}");
        try {
            readQualityMetrics("quality.json", {"L", "Combined_stats"});
            ADD_FAILURE() << "no error for " << c.block;
        } catch (const std::runtime_error& error) {
            // The message must match exactly, prefix and key included.
            EXPECT_EQ(error.what(), c.message) << c.block;
        }
    }
}

}  // namespace
