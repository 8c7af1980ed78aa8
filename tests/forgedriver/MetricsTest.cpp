/*
 * Checks the merging of per-library metrics. Read-quality JSON files are merged, summing their
 * counts into a recomputed Combined_stats. Tab-separated alignment files are merged, keeping each
 * library's values and recomputing the combined percentages from the summed counts. Both merges
 * are then reshaped into a three-section unified file. Percentages are rounded to two places, and
 * a zero denominator raises domain_error before any file is written.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ForgedriverTestSupport.h"
#include "forgedriver/Forgedriver.h"
#include "support/PyText.h"

namespace {

using support::Dict;
using support::Value;

// Writes ReadQualityMetrics_<library>.json with the library's section next to an "Other" section
// and a stale Combined_stats of 999 reads. The expected output shows neither, so the merge reads
// only the named library's section and rebuilds Combined_stats.
void readQualityFile(const std::string& library, const std::string& section) {
    fdtest::writeFile(
        "ReadQualityMetrics_" + library + ".json",
        "{\"Read Quality Metrics\": {\"" + library + "\": " + section +
            ", \"Other\": {\"Total number of reads\": 5}, \"Combined_stats\": {\"Total number of reads\": 999}}}");
}

TEST(ReadQualityMerge, SumsLibrariesAndRecomputesThePercentages) {
    fdtest::WorkDir dir;
    readQualityFile("A", R"({"Total number of reads": 100, "Total number of bases in filtered R1 reads": 2,
        "Total number of Q30 bases in filtered R1 reads": 1, "Percentage of Q30 bases in filtered R1 reads": 50.00,
        "Total number of bases in filtered R2 reads": 4, "Total number of Q30 bases in filtered R2 reads": 1,
        "Percentage of Q30 bases in filtered R2 reads": 93.40})");
    readQualityFile("L\u00e9", R"({"Total number of reads": 20, "Total number of bases in filtered R1 reads": 1,
        "Total number of Q30 bases in filtered R1 reads": 0, "Percentage of Q30 bases in filtered R1 reads": 0.00,
        "Total number of bases in filtered R2 reads": 4, "Total number of Q30 bases in filtered R2 reads": 0,
        "Percentage of Q30 bases in filtered R2 reads": 0.00, "Only here": 3})");
    // Output sections follow the order of the given list, with Combined_stats last.
    const Dict merged = forgedriver::concat_read_quality_metrics({"L\u00e9", "A"}, "R_ReadQualityMetrics.json");
    // Combined values: reads 100+20=120; R1 Q30 1 of 3 bases gives 33.33; R2 Q30 1 of 8 gives
    // 12.5. "Only here", present in one library, is carried into Combined_stats as 3. Library
    // percentages keep their values and are printed in shortest form, 50.00 as 50.0.
    EXPECT_EQ(fdtest::readFile("R_ReadQualityMetrics.json"), R"({
    "Read Quality Metrics": {
        "L\u00e9": {
            "Total number of reads": 20,
            "Total number of bases in filtered R1 reads": 1,
            "Total number of Q30 bases in filtered R1 reads": 0,
            "Percentage of Q30 bases in filtered R1 reads": 0.0,
            "Total number of bases in filtered R2 reads": 4,
            "Total number of Q30 bases in filtered R2 reads": 0,
            "Percentage of Q30 bases in filtered R2 reads": 0.0,
            "Only here": 3
        },
        "A": {
            "Total number of reads": 100,
            "Total number of bases in filtered R1 reads": 2,
            "Total number of Q30 bases in filtered R1 reads": 1,
            "Percentage of Q30 bases in filtered R1 reads": 50.0,
            "Total number of bases in filtered R2 reads": 4,
            "Total number of Q30 bases in filtered R2 reads": 1,
            "Percentage of Q30 bases in filtered R2 reads": 93.4
        },
        "Combined_stats": {
            "Total number of reads": 120,
            "Total number of bases in filtered R1 reads": 3,
            "Total number of Q30 bases in filtered R1 reads": 1,
            "Percentage of Q30 bases in filtered R1 reads": 33.33,
            "Total number of bases in filtered R2 reads": 8,
            "Total number of Q30 bases in filtered R2 reads": 1,
            "Percentage of Q30 bases in filtered R2 reads": 12.5,
            "Only here": 3
        }
    }
}
)");
    EXPECT_EQ(merged.at("Read Quality Metrics")["Combined_stats"]["Total number of reads"], Value(120));
}

TEST(ReadQualityMerge, ZeroBasesFailNamingTheMetricAndWriteNothing) {
    fdtest::WorkDir dir;
    // Zero R1 bases leave the combined R1 Q30 percentage with a zero denominator.
    readQualityFile("A", R"({"Total number of reads": 1, "Total number of bases in filtered R1 reads": 0})");
    try {
        forgedriver::concat_read_quality_metrics({"A"}, "R_ReadQualityMetrics.json");
        ADD_FAILURE() << "no error";
    } catch (const std::domain_error& error) {
        EXPECT_NE(std::string(error.what()).find("Percentage of Q30 bases in filtered R1 reads"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("Combined_stats"), std::string::npos);
    }
    // The failure happens before the output file is created.
    EXPECT_FALSE(std::filesystem::exists("R_ReadQualityMetrics.json"));
    EXPECT_THROW(forgedriver::concat_read_quality_metrics({"missing"}, "x.json"), std::exception);
}

// Writes <library>.alignment.metrics.txt, one name, tab and value per line.
void alignmentFile(const std::string& library, const std::string& lines) {
    fdtest::writeFile(library + ".alignment.metrics.txt", lines);
}

TEST(AlignmentMerge, KeepsLibraryValuesAndRecomputesCombinedPercentages) {
    fdtest::WorkDir dir;
    alignmentFile("A",
                  "Total_CellLabel_Reads\t100\nReads_Aligned\t90\nPct_Aligned\t90.00\nR1_Reads_Aligned\t85\n"
                  "Pct_R1_Aligned\t42.50\nReads_Nuclear_Fragments\t70\nPct_Nuclear_Fragments\t70.00\n");
    alignmentFile("B",
                  "Total_CellLabel_Reads\t300\nReads_Aligned\t240\nPct_Aligned\t80.00\nR1_Reads_Aligned\t250\n"
                  "Pct_R1_Aligned\t41.67\r\nReads_Nuclear_Fragments\t200\nPct_Nuclear_Fragments\t66.67\n");
    const Dict merged = forgedriver::concat_alignment_metrics({"A", "B"});
    // Pct_Aligned is (90+240)/400=82.5. Pct_R1_Aligned is taken over twice the reads:
    // (85+250)/800=41.875, giving 41.88. Reads_Nuclear_Fragments is renamed
    // Total_Nuclear_Fragment_Reads, 270 in total, and 270/400 gives 67.5.
    const Dict& combined = merged.at("Combined_stats").as_dict();
    EXPECT_EQ(combined.at("Total_CellLabel_Reads"), Value(400));
    EXPECT_EQ(combined.at("Pct_Aligned"), Value(82.5));
    EXPECT_EQ(combined.at("Pct_R1_Aligned"), Value(41.88));
    EXPECT_EQ(combined.at("Total_Nuclear_Fragment_Reads"), Value(270));
    EXPECT_EQ(combined.at("Pct_Nuclear_Fragments"), Value(67.5));
    // Library entries keep the file's values as written, only with the rename applied.
    EXPECT_EQ(merged.at("B")["Pct_R1_Aligned"], Value(41.67));
    EXPECT_EQ(merged.at("A")["Total_Nuclear_Fragment_Reads"], Value(70));

    alignmentFile("C", "Total_CellLabel_Reads\t1541\nReads_Aligned\t1074\nPct_Aligned\t69.69\n");
    const Dict single = forgedriver::concat_alignment_metrics({"C"});
    EXPECT_EQ(single.at("C")["Pct_Aligned"], Value(69.69));
    // The combined value is recomputed, not copied: 1074/1541 is 69.695..., giving 69.7, while the
    // library keeps the file's 69.69.
    EXPECT_EQ(single.at("Combined_stats")["Pct_Aligned"], Value(69.7));

    alignmentFile("D", "Total_CellLabel_Reads\t400\nR1_Reads_Aligned\t1\nPct_R1_Aligned\t0.25\n");
    // 1/(2*400) is exactly 0.125, and it comes out as 0.12.
    EXPECT_EQ(forgedriver::concat_alignment_metrics({"D"}).at("Combined_stats")["Pct_R1_Aligned"], Value(0.12));
    // With no libraries, Combined_stats is an empty dictionary.
    EXPECT_TRUE(forgedriver::concat_alignment_metrics({}).at("Combined_stats").as_dict().empty());
}

TEST(AlignmentMerge, RefusesBrokenInput) {
    fdtest::WorkDir dir;
    const std::vector<std::string> broken = {
        "Total_CellLabel_Reads\t100\n\n",                                // empty line
        "Total_CellLabel_Reads\t100\tx\n",                               // second tab
        "Total_CellLabel_Reads\tmany\n",                                 // not a count
        "Total_CellLabel_Reads\t0\nReads_Aligned\t0\nPct_Aligned\t0\n",  // zero denominator
        "Total_CellLabel_Reads\t10\nPct_Aligned\t10\n",                  // no count for the percentage
    };
    for (const std::string& text : broken) {
        alignmentFile("E", text);
        EXPECT_THROW(forgedriver::concat_alignment_metrics({"E"}), std::exception) << text;
    }
    EXPECT_THROW(forgedriver::concat_alignment_metrics({"absent"}), std::exception);
}

// The unified file holds Sequencing_Quality first, then Library_Quality and Alignment_Categories,
// each keyed by library and Combined_stats.
TEST(UnifiedMetrics, ReshapesBothMergesIntoThreeSections) {
    fdtest::WorkDir dir;
    const Dict quality{
        {"Read Quality Metrics", Dict{{"A", Dict{{"Total number of reads", 200},
                                                 {"Short reads", 10},
                                                 {"Low quality score per base reads", 5},
                                                 {"High single nucleotide frequency reads", 5},
                                                 {"Number of reads after quality filtering", 180},
                                                 {"Percentage of Q30 bases in filtered R1 reads", 93.4},
                                                 {"Percentage of Q30 bases in filtered R2 reads", 90.0}}},
                                      {"Combined_stats", Dict{{"Total number of reads", 3},
                                                              {"Short reads", 1},
                                                              {"Number of reads after quality filtering", 2}}}}}};
    const Dict alignment{{"A", Dict{{"Total_CellLabel_Reads", 90},
                                    {"Reads_Aligned_Confidently", 60},
                                    {"Total_Nuclear_Fragment_Reads", 45},
                                    {"Pct_Reads_Odd", 1.5}}},
                         {"Combined_stats", Dict{{"Total_CellLabel_Reads", 1}}}};
    forgedriver::create_unified_metrics_file(quality, alignment, "R_ATAC_UnifiedMetrics.json");
    const Value unified = support::json_load_file("R_ATAC_UnifiedMetrics.json");
    const Dict& top = unified.as_dict();
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top.begin()->first, "Sequencing_Quality");
    const Value& a = unified["Sequencing_Quality"]["A"];
    // Filtered out: (200-180)/200=10.0. Too short: 10/200=5.0. Combined too short: 1/3=33.33.
    EXPECT_EQ(a["Pct_Reads_Filtered_Out"], Value(10.0));
    EXPECT_EQ(a["Pct_Reads_Too_Short"], Value(5.0));
    EXPECT_EQ(unified["Sequencing_Quality"]["Combined_stats"]["Pct_Reads_Too_Short"], Value(33.33));
    // Combined_stats has no high-SNF count, and the missing count becomes 0.
    EXPECT_EQ(unified["Sequencing_Quality"]["Combined_stats"]["Reads_High_SNF"], Value(0));
    // Pct_CellLabel fits cell-label reads over reads after quality filtering: 90/180 and 1/2, both
    // 50.0. Reads_Aligned_Confidently reappears with a CellLabel infix.
    EXPECT_EQ(unified["Library_Quality"]["A"]["Pct_CellLabel"], Value(50.0));
    EXPECT_EQ(unified["Library_Quality"]["A"]["Reads_CellLabel_Aligned_Confidently"], Value(60));
    EXPECT_EQ(unified["Library_Quality"]["Combined_stats"]["Pct_CellLabel"], Value(50.0));
    // Pct_Reads_Odd loses its "Reads_" and lands in Alignment_Categories; this matches how an
    // alignment key not named above is placed there.
    EXPECT_EQ(unified["Alignment_Categories"]["A"]["Pct_Odd"], Value(1.5));
    EXPECT_EQ(unified["Library_Quality"]["A"]["Pct_Q30_Bases_in_Filtered_R1"], Value(93.4));

    Dict no_reads = quality;
    // Zero total reads is a zero denominator for the filtered and short percentages; the file is
    // removed first so the check below shows that nothing is written.
    no_reads["Read Quality Metrics"]["A"]["Total number of reads"] = Value(0);
    std::filesystem::remove("R_ATAC_UnifiedMetrics.json");
    EXPECT_THROW(forgedriver::create_unified_metrics_file(no_reads, alignment, "R_ATAC_UnifiedMetrics.json"),
                 std::domain_error);
    EXPECT_FALSE(std::filesystem::exists("R_ATAC_UnifiedMetrics.json"));
}

}  // namespace
