// The statistics of a calling run and the file that carries them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ScratchFolder.h"
#include "nucleisift/Nucleisift.h"
#include "support/Files.h"

namespace {

using namespace nucleisift;

// A table of labelled rows: sites in peaks, FRiP, cell or not.
CellTable labelled(const std::vector<std::tuple<std::int32_t, float, bool>>& rows) {
    // Rows are named "L0", "L1" and so on in input order, and each takes twice its sites count as
    // its fourth value.
    CellTable table;
    std::vector<CellType> types;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [sites, frip, cell] = rows[i];
        table.add_row("L" + std::to_string(i), sites, frip, sites * 2);
        types.push_back(cell ? CellType::Cells : CellType::NonCells);
    }
    // The labels are set once, after all rows exist, so there is exactly one CellType per row in
    // the same order.
    table.cellType = types;
    return table;
}

// Statistics are compared as their written text, so each expectation also fixes the format, such
// as "4.0" against "4" or "0".
std::vector<std::string> texts(const std::vector<Statistic>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(statistic_text(v));
    return out;
}

using Texts = std::vector<std::string>;

TEST(Statistics, CountsOfCellsAndNonCells) {
    std::vector<std::tuple<std::int32_t, float, bool>> rows;
    // There are 25 rows with sites 0 to 24, and only the first five are cells: 5 cells, 20
    // non-cells, and a ratio of 20 / 5 written as "4.0".
    for (int i = 0; i < 25; ++i) rows.push_back({i, 0.2f, i < 5});
    EXPECT_EQ(texts(get_cell_num_stats(labelled(rows))), (Texts{"5", "20", "4.0"}));
    // With no cells, the ratio comes out as the integer "0", not "0.0" and not a division by zero.
    EXPECT_EQ(texts(get_cell_num_stats(labelled({{1, 0.1f, false}, {2, 0.1f, false}}))), (Texts{"0", "2", "0"}));
    // Every row a cell: no "Non cells" to count.
    EXPECT_EQ(texts(get_cell_num_stats(labelled({{1, 0.1f, true}, {2, 0.1f, true}}))), (Texts{"2", "0", "0.0"}));
    // No nonzero entry gives no putative cell, and {1, 0, 1} gives 2.
    EXPECT_EQ(get_number_putative_cell({0, 0, 0}), 0);
    EXPECT_EQ(get_number_putative_cell({1, 0, 1}), 2);
}

TEST(Statistics, MeansAndMediansOfBothGroups) {
    // A NaN FRiP stands for a missing value in the last case.
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        std::vector<std::tuple<std::int32_t, float, bool>> rows;
        Texts tn5_means, tn5_medians, frip_means, frip_medians;
    };
    // Each row is {cell mean or median, non-cell mean or median, ratio}. In the second case the
    // sites means are 200 and 4.5, giving 200 / 4.5 = 44.44. The sites medians use the log10 of
    // the ratio, so log10(44.44) = 1.6478. FRiP uses the plain ratio for both means and medians:
    // 0.45 / 0.2 = 2.25. In the last case the NaN is skipped by the mean ((3 + 5) / 2 = 4.0, FRiP
    // 0.1, ratio 5.0) but makes the FRiP median and its ratio NaN. A zero non-cell median gives
    // inf, and a zero cell median gives log10(0) = -inf.
    const Case cases[] = {
        {"no cell: integer zeros",
         {{3, 0.1f, false}, {6, 0.2f, false}},
         {"0", "4.5", "0"},
         {"0", "4.5", "0"},
         {"0", "0.15", "0"},
         {"0", "0.15", "0"}},
        {"cells and non-cells",
         {{100, 0.5f, true}, {300, 0.4f, true}, {3, 0.1f, false}, {6, 0.3f, false}},
         {"200.0", "4.5", "44.44444444444444"},
         {"200.0", "4.5", "1.6478174818886375"},
         {"0.45", "0.2", "2.25"},
         {"0.45", "0.2", "2.25"}},
        {"no non-cell",
         {{100, 0.5f, true}},
         {"100.0", "nan", "nan"},
         {"100.0", "nan", "nan"},
         {"0.5", "nan", "nan"},
         {"0.5", "nan", "nan"}},
        {"non-cell medians of 0",
         {{100, 0.5f, true}, {0, 0.0f, false}},
         {"100.0", "0.0", "inf"},
         {"100.0", "0.0", "inf"},
         {"0.5", "0.0", "inf"},
         {"0.5", "0.0", "inf"}},
        {"cell medians of 0",
         {{0, 0.0f, true}, {5, 0.5f, false}},
         {"0.0", "5.0", "0.0"},
         {"0.0", "5.0", "-inf"},
         {"0.0", "0.5", "0.0"},
         {"0.0", "0.5", "0.0"}},
        {"a missing FRiP among the non-cells",
         {{100, 0.5f, true}, {3, 0.1f, false}, {5, nan, false}},
         {"100.0", "4.0", "25.0"},
         {"100.0", "4.0", "1.3979400086720377"},
         {"0.5", "0.1", "5.0"},
         {"0.5", "nan", "nan"}},
    };
    // Each case's name is streamed into its failure message, so a failing expectation shows which
    // case broke.
    for (const Case& c : cases) {
        const CellTable table = labelled(c.rows);
        const auto [tn5_means, tn5_medians] = get_Tn5_cutsites_in_peaks_stats(table);
        const auto [frip_means, frip_medians] = get_FRiP_stats(table);
        EXPECT_EQ(texts(tn5_means), c.tn5_means) << c.what;
        EXPECT_EQ(texts(tn5_medians), c.tn5_medians) << c.what;
        EXPECT_EQ(texts(frip_means), c.frip_means) << c.what;
        EXPECT_EQ(texts(frip_medians), c.frip_medians) << c.what;
    }
}

TEST(Statistics, MixtureFiguresFollowTheOverlapOutcome) {
    // Two cells are followed by two non-cells. The cluster codes and I_include below are the
    // inputs the refit counts are taken from.
    CellTable table = labelled({{10, 0.1f, true}, {20, 0.1f, true}, {30, 0.1f, false}, {40, 0.1f, false}});
    table.cellCluster_gmm1 = std::vector<ClusterCode>{1, 1, 1, 0};
    table.cellCluster_gmm2 = std::vector<ClusterCode>{1, 0, 0, 0};
    table.I_include = std::vector<bool>{true, true, false, true};
    // The threshold 0.1, the 7 and the 3 are echoed unchanged. The second figure is ten to the
    // power of 2.0, that is 100. With no overlap outcome, both refit counts are 0 and the last
    // field is FALSE.
    EXPECT_EQ(texts(get_gmm_stats(table, 0.1, 2.0, 7, 3, std::nullopt)),
              (Texts{"0.1", "100", "7", "3", "0", "0", "FALSE"}));
    // An outcome of true fills the noise-by-refit count (1) and leaves the last field FALSE. Ten
    // to the power of 2.5 is 316.23, and its fraction is dropped to give 316.
    EXPECT_EQ(texts(get_gmm_stats(table, 0.1, 2.5, 7, 3, true)), (Texts{"0.1", "316", "7", "3", "1", "0", "FALSE"}));
    // An outcome of false fills the additional-cells count (2) and writes TRUE. The exponent is
    // about log10(251), and the expected "250" shows the power is truncated, not rounded.
    EXPECT_EQ(texts(get_gmm_stats(table, 0.1, 2.399673721481038, 7, 1, false)),
              (Texts{"0.1", "250", "7", "1", "0", "2", "TRUE"}));
    // A negative exponent gives 10^-0.5 = 0.316, which truncates to "0".
    EXPECT_EQ(texts(get_gmm_stats(table, 0.1, -0.5, 0, 0, false))[1], "0");
    table.I_include.reset();  // the refit did not run
    // Without I_include, both refit counts stay 0 even though the outcome is false.
    EXPECT_EQ(texts(get_gmm_stats(table, 0.1, 2.0, 7, 0, false)), (Texts{"0.1", "100", "7", "0", "0", "0", "TRUE"}));
}

TEST(Statistics, HeaderTextBecomesLines) {
    // Text is split at "\n" and a trailing "\r" is stripped from each line. A final newline adds
    // no empty line, but a blank line between two lines is kept. Empty text gives no lines at all.
    const std::pair<const char*, Texts> cases[] = {{"", {}},
                                                   {"##A", {"##A"}},
                                                   {"##A\n##B", {"##A", "##B"}},
                                                   {"##A\r\n##B\r\n", {"##A", "##B"}},
                                                   {"##A\n\n##B\n", {"##A", "", "##B"}}};
    for (const auto& [text, lines] : cases) EXPECT_EQ(header_lines(text), lines) << text;
}

// The file has six sections, each made of a "#title#" line, a header row and one value row, all
// ending in CRLF. Integer-kind defaults are written as "0" and real-kind defaults as "0.0".
const char* const kDefaultFile =
    "#GMM_Algorithm_Stats#\r\n"
    "FRiP_Threshold,Tn5_Cutsites_in_Peaks_Threshold,Num_Cells_Low_FRiP_or_Low_Tn5_Cutsites_in_Peaks,"
    "Num_Cells_Inferred_by_Basic_Algo,Num_Cells_Flagged_Noise_by_Refit,Num_Additional_Cells_Detected_by_Refit,"
    "Did_2nd_GMM_Used\r\n"
    "0.0,0.0,0,0,0,0,FALSE\r\n"
    "#Counts#\r\n"
    "Putative_Cells,Noise_Cells,Ratio_Noise:Putative_Cells\r\n"
    "0,0,0.0\r\n"
    "#Averages_of_Tn5_Cutsites_in_Peaks#\r\n"
    "Tn5_Cutsites_in_Peaks_per_Putative_Cell,Tn5_Cutsites_in_Peaks_per_Noise_Cell,"
    "Ratio_Mean_Tn5_Cutsites_in_Peaks_per_Putative:Noise_Cell\r\n"
    "0.0,0.0,0.0\r\n"
    "#Medians_of_Tn5_Cutsites_in_Peaks#\r\n"
    "Tn5_Cutsites_in_Peaks_per_Putative_Cell,Tn5_Cutsites_in_Peaks_per_Noise_Cell,"
    "Log10_Ratio_Median_Tn5_Cutsites_in_Peaks_per_Putative:Noise_Cell\r\n"
    "0,0,0.0\r\n"
    "#Averages_FRiP#\r\n"
    "FRiP_per_Putative_Cell,FRiP_per_Noise_Cell,Ratio_Mean_FRiP_per_Putative:Noise_Cell\r\n"
    "0.0,0.0,0.0\r\n"
    "#Medians_FRiP#\r\n"
    "FRiP_per_Putative_Cell,FRiP_per_Noise_Cell,Ratio_Median_FRiP_per_Putative:Noise_Cell\r\n"
    "0.0,0.0,0.0\r\n";

TEST(StatisticsFile, DefaultsAreByteExact) {
    const std::string path = scratch_path("nucleisift_stats", "defaults.csv");
    // The file is filled first so the check proves the writer replaces it rather than appending.
    support::write_text_file(path, "an older file that is replaced entirely\n");
    // No header and no values give the default body. An empty header list gives the same bytes.
    write_cell_label_stats(path, std::nullopt, std::nullopt);
    EXPECT_EQ(support::read_text_file(path), kDefaultFile);
    write_cell_label_stats(path, std::vector<std::string>{}, std::nullopt);
    EXPECT_EQ(support::read_text_file(path), kDefaultFile);
    // Header lines come before the body and end in a bare "\n", unlike the CRLF body.
    write_cell_label_stats(path, std::vector<std::string>{"##A", "##B"}, std::nullopt);
    EXPECT_EQ(support::read_text_file(path), std::string("##A\n##B\n") + kDefaultFile);
}

TEST(StatisticsFile, ValuesAreTidiedAndWrittenByKind) {
    const std::string path = scratch_path("nucleisift_stats", "values.csv");
    // The seven GMM figures mix kinds: a float, five integers and a text holding a comma.
    std::vector<Statistic> values = {0.35f,           std::int64_t{316}, std::int64_t{5},   std::int64_t{4},
                                     std::int64_t{0}, std::int64_t{0},   std::string("a,b")};
    // The other five sections take three values each (7 + 15 = 22 in all), with 316.22776601683796
    // first in every section and 1e-05 after it.
    for (int i = 0; i < 15; ++i) {
        if (i % 3 == 0)
            values.emplace_back(316.22776601683796);
        else
            values.emplace_back(1e-05);
    }
    write_cell_label_stats(path, std::nullopt, values);
    const std::string text = support::read_text_file(path);
    // The float 0.35f is written as "0.35", integers are written bare, and a text holding a comma
    // is quoted.
    EXPECT_NE(text.find("\r\n0.35,316,5,4,0,0,\"a,b\"\r\n"), std::string::npos) << text;
    // Reals are written to six significant digits (316.228), and 1e-05 becomes "0.0".
    EXPECT_NE(text.find("\r\n316.228,0.0,0.0\r\n"), std::string::npos) << text;
    // With one value fewer (21), the write is refused before the existing file is touched.
    values.pop_back();
    EXPECT_THROW(write_cell_label_stats(path, std::nullopt, values), std::invalid_argument);
    EXPECT_EQ(support::read_text_file(path), text);  // left as it was
}

}  // namespace
