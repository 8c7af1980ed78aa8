// Cell calling on generated libraries with known cells, with the real labelhaze.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Fixtures.h"
#include "ScratchFolder.h"
#include "plot/Render.h"
#include "support/Files.h"

namespace {

using namespace nucleisift;

// Everything one driver run leaves for the checks: the called labels, the raw text of the
// statistics file, the figures captured in memory, and the sorted table the labels were called
// from, which in_table_order needs.
struct CallingRun {
    std::vector<std::string> called;
    std::string stats;
    CapturedFigures figures;
    CellTable table;
};

// Builds and sorts the table, routes drawing to run.figures through the draw seam, and sets the
// vote's thread count (0 by default). It then calls into the scratch folder named by folder under
// base name "run" and reads that folder's statistics file back as text. Each call needs its own
// folder name, or it could read a file another run left there.
CallingRun run_calling(const std::vector<simulate::AtacCellRow>& rows, const std::string& folder, bool dynamic,
                       std::optional<std::string> expected = std::nullopt, int threads = 0) {
    CallingRun run;
    run.table = table_of(rows);
    // in_table_order checks the called labels against this sorted order, so the table kept in run
    // is the sorted one.
    sort_by_sites_in_peaks(run.table);
    Seams seams;
    seams.draw = run.figures.sink();
    seams.vote_threads = threads;
    const std::string outdir = scratch_path("nucleisift_e2e", folder);
    run.called = call_cells(run.table, dynamic, expected, "run", std::nullopt, outdir, seams);
    run.stats = support::read_text_file(outdir + "/run_CellLabelAlgorithmStats.csv");
    return run;
}

// Returns the last comma-separated field of the third line, the flag the FixedThreshold cases
// compare with "TRUE" or "FALSE". Example: "x,y,TRUE\r" gives "TRUE". With no '\r', find returns
// npos, the length wraps to a huge value, and substr takes the rest of the line.
std::string did_second_mixture(const std::string& stats) {
    std::istringstream in(stats);
    std::string line;
    for (int i = 0; i < 3; ++i) std::getline(in, line);
    return line.substr(line.rfind(',') + 1, line.find('\r') - line.rfind(',') - 1);
}

// True when called is a subsequence of table.labels: one cursor only moves forward, and each label
// must be found at or after the previous match. With labels a,b,c, the calls a,c pass; c,a fail,
// because after c the cursor runs off the end looking for a. The cursor stays on its match, so a
// label repeated back to back also passes.
bool in_table_order(const std::vector<std::string>& called, const CellTable& table) {
    std::size_t at = 0;
    for (const auto& label : called) {
        while (at < table.size() && table.labels[at] != label) ++at;
        if (at == table.size()) return false;
    }
    return true;
}

// One fixed-threshold path. name doubles as test name and scratch folder; debris and seed feed the
// simulator; expected goes to the driver; second_mixture_used is the flag the statistics file must
// show.
struct FixedCase {
    const char* name;
    std::size_t debris;
    std::uint64_t seed;
    std::optional<std::string> expected;
    const char* second_mixture_used;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const FixedCase& c, std::ostream* out) { *out << c.name; }

class FixedThreshold : public ::testing::TestWithParam<FixedCase> {};

// Fixed threshold (dynamic false) on 2000 planted cells among 60000 background labels. The flag
// must match, precision and recall must reach 0.95, and the calls must follow table order. A
// second run on the same rows must give the same calls and byte-identical statistics.
TEST_P(FixedThreshold, CallsThePlantedCellsOnItsPathAndRepeatsItself) {
    const FixedCase& c = GetParam();
    const auto rows =
        simulate::simulate_atac_cells({.cells = 2000, .background = 60000, .debris = c.debris, .seed = c.seed});
    const std::string folder = c.name;
    const CallingRun first = run_calling(rows, folder, false, c.expected);
    EXPECT_EQ(did_second_mixture(first.stats), c.second_mixture_used);
    const Accuracy acc = accuracy(first.called, true_cells(rows));
    EXPECT_GE(acc.precision, 0.95);
    EXPECT_GE(acc.recall, 0.95);
    EXPECT_TRUE(in_table_order(first.called, first.table));

    // Uses a separate folder, so again.stats is the file this run wrote and not the first run's.
    const CallingRun again = run_calling(rows, folder + "again", false, c.expected);
    EXPECT_EQ(again.called, first.called);
    EXPECT_EQ(again.stats, first.stats);
}

// Each path runs both without and with an expected count of "2000", the planted cell count. With
// no debris the cases expect "FALSE"; with 600 debris labels they expect "TRUE". The lambda names
// each instance by its name field, which must hold only letters, digits and underscores to be a
// valid gtest name.
INSTANTIATE_TEST_SUITE_P(Paths, FixedThreshold,
                         ::testing::Values(FixedCase{"overlap", 0, 7, std::nullopt, "FALSE"},
                                           FixedCase{"apart", 600, 5, std::nullopt, "TRUE"},
                                           FixedCase{"overlap_expected", 0, 7, "2000", "FALSE"},
                                           FixedCase{"apart_expected", 600, 5, "2000", "TRUE"}),
                         [](const ::testing::TestParamInfo<FixedCase>& info) { return info.param.name; });

// Libraries whose cells form one broad mode of log counts above a mode of background labels (and
// some debris): the cutoff scan must not split the cells' own mode, or most cells are lost.
// Libraries where the FRiP threshold leaves no mode of noise at all: only cells (and debris), or a
// background whose FRiP lies below the threshold, so that only its few luckiest labels pass. The
// cells' one mode must be neither cut by the count cutoff nor split by the first mixture.
struct DepthCase {
    // name doubles as test name and folder, and the depth means are log10 fragment counts. The two
    // background FRiP fields default to mean 0.12 and sd 0.05; only NoNoiseModeLeft overrides
    // them.
    const char* name;
    std::size_t cells, background, debris;
    double cell_log10_fragments, background_log10_fragments;
    std::uint64_t seed;
    double background_peak_fraction = 0.12, background_peak_fraction_sd = 0.05;
};

void PrintTo(const DepthCase& c, std::ostream* out) { *out << c.name; }

class OneBroadCellMode : public ::testing::TestWithParam<DepthCase> {};

// Fixed threshold: recall must reach 0.99 and precision 0.95, and a failure prints how many labels
// were called.
TEST_P(OneBroadCellMode, CallsNearlyEveryCellAndLittleElse) {
    const DepthCase& c = GetParam();
    const auto rows = simulate::simulate_atac_cells({.cells = c.cells,
                                                     .background = c.background,
                                                     .debris = c.debris,
                                                     .seed = c.seed,
                                                     .cell_log10_fragments = c.cell_log10_fragments,
                                                     .cell_peak_fraction = 0.48,
                                                     .background_log10_fragments = c.background_log10_fragments,
                                                     .background_peak_fraction = c.background_peak_fraction,
                                                     .background_peak_fraction_sd = c.background_peak_fraction_sd});
    const CallingRun run = run_calling(rows, c.name, false);
    const Accuracy acc = accuracy(run.called, true_cells(rows));
    EXPECT_GE(acc.recall, 0.99) << run.called.size() << " called";
    EXPECT_GE(acc.precision, 0.95) << run.called.size() << " called";
}

// Varies seed, depth and debris, with a mode of background labels below the cells, and runs each
// case through the same OneBroadCellMode test.
INSTANTIATE_TEST_SUITE_P(SeedsAndDepths, OneBroadCellMode,
                         ::testing::Values(DepthCase{"shallow_seed1", 2000, 20000, 0, 2.77, 1.48, 1},
                                           DepthCase{"shallow_seed2", 2000, 20000, 0, 2.77, 1.48, 2},
                                           DepthCase{"shallow_seed3", 2000, 20000, 0, 2.77, 1.48, 3},
                                           DepthCase{"shallow_debris", 2000, 20000, 300, 2.77, 1.48, 4},
                                           DepthCase{"shallower_cells", 1500, 15000, 0, 2.5, 1.3, 5},
                                           DepthCase{"deeper_cells", 2000, 20000, 0, 3.2, 1.48, 6},
                                           DepthCase{"few_cells", 500, 10000, 0, 2.77, 1.48, 7},
                                           DepthCase{"deep_cells_with_debris", 1900, 20000, 300, 2.8, 1.2, 20},
                                           DepthCase{"exponential_background", 2000, 20000, 0, 2.77, 0, 8}),
                         [](const ::testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

// Here the background is either absent (0 labels) or given FRiP mean 0.05 and sd 0.02 through the
// two trailing fields.
INSTANTIATE_TEST_SUITE_P(
    NoNoiseModeLeft, OneBroadCellMode,
    ::testing::Values(DepthCase{"cells_only_shallow", 2000, 0, 0, 2.5, 0, 121},
                      DepthCase{"cells_only_deep", 1000, 0, 0, 3.7, 0, 130},
                      DepthCase{"cells_and_debris", 2000, 0, 300, 2.5, 0, 123},
                      DepthCase{"frip05_background_mode", 1900, 20000, 0, 2.8, 1.2, 147, 0.05, 0.02},
                      DepthCase{"frip05_exponential_background", 1200, 20000, 0, 3.0, 0, 151, 0.05, 0.02},
                      DepthCase{"frip05_background_and_debris", 2000, 20000, 300, 2.77, 1.48, 140, 0.05, 0.02}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

// Dynamic threshold on 2000 cells and 60000 background labels, run once with 1 and once with 8
// vote threads. Calls and statistics text must agree byte for byte, so the thread count may not
// change the result. The threshold is the first field of the statistics file's third line and must
// lie strictly between 0.12 and 0.45.
TEST(DynamicThreshold, LiesBetweenThePlantedFripMeansWhateverTheThreadCount) {
    const auto rows = simulate::simulate_atac_cells({.cells = 2000, .background = 60000, .debris = 0, .seed = 11});
    const CallingRun one = run_calling(rows, "dynamic1", true, std::nullopt, 1);
    const CallingRun eight = run_calling(rows, "dynamic8", true, std::nullopt, 8);
    EXPECT_EQ(one.called, eight.called);
    EXPECT_EQ(one.stats, eight.stats);
    std::istringstream in(one.stats);
    std::string line;
    for (int i = 0; i < 3; ++i) std::getline(in, line);
    const double threshold = std::stod(line.substr(0, line.find(',')));
    EXPECT_GT(threshold, 0.12);
    EXPECT_LT(threshold, 0.45);
    EXPECT_GE(accuracy(one.called, true_cells(rows)).precision, 0.95);
}

// Where the cells form the only mode, the dynamic threshold can land above their FRiP and lose
// every cell, as its help and warning say; the fixed threshold keeps them.
TEST(DynamicThreshold, CanLoseEveryCellWhereTheCellsFormTheOnlyMode) {
    // With 1000 cells and nothing else, the dynamic run must call no label at all, while the fixed
    // run keeps at least 99% of the cells.
    const auto rows = simulate::simulate_atac_cells({.cells = 1000, .background = 0, .debris = 0, .seed = 20});
    EXPECT_TRUE(run_calling(rows, "dynamic_cells_only", true).called.empty());
    EXPECT_GE(accuracy(run_calling(rows, "fixed_cells_only", false).called, true_cells(rows)).recall, 0.99);
}

// Runs the built program through the shell in a scratch folder, on a CSV of 300 cells and 6000
// background labels. It then checks the plot sizes, the layout and counts of the statistics file,
// and that the called-cells file matches an in-process run on the same rows.
TEST(Command, WritesTheStatisticsAndEveryPlotIntoItsFolder) {
    const auto rows = simulate::simulate_atac_cells({.cells = 300, .background = 6000, .debris = 0, .seed = 3});
    const std::filesystem::path work = scratch_path("nucleisift_e2e", "command");
    std::filesystem::create_directories(work);
    simulate::write_atac_cells_csv(rows, (work / "cells.csv").string());
    // NUCLEISIFT_PROGRAM is spliced in as a string literal between single quotes. The shell's
    // printf turns the header argument into two lines, "##A" and "##B". stderr goes to log.txt,
    // which is printed if the exit status is not 0.
    const std::string command = "cd '" + work.string() +
                                "' && '" NUCLEISIFT_PROGRAM
                                "' --atac-cell-calling-data-file cells.csv --run-base-name sample "
                                "--output-header \"$(printf '##A\\n##B')\" 2>log.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << support::read_text_file((work / "log.txt").string());
    const std::filesystem::path out = work / "Cell_Label_Filtering";
    // Each expected PNG with its width and height in pixels, in the pair form plot::png_size
    // returns.
    const std::vector<std::pair<std::string, std::pair<int, int>>> pngs = {
        {"sample_weight_diff_logCount_threshold.png", {1800, 1800}},
        {"sample_stability_score_logCount_threshold.png", {1800, 1800}},
        {"sample_GMM1_fit.png", {2400, 1800}},
        {"sample_GMM2_fit.png", {2400, 1800}},
        {"sample_hist_log_odds_ratio.png", {2400, 1800}},
        {"sample_Refit.png", {2400, 1800}}};
    for (const auto& [name, size] : pngs) EXPECT_EQ(plot::png_size((out / name).string()), size) << name;

    const std::string stats = support::read_text_file((out / "sample_CellLabelAlgorithmStats.csv").string());
    // rfind with position 0 is a starts-with test. The two header lines end in "\n"; the file's
    // own first marker line ends in "\r\n".
    ASSERT_EQ(stats.rfind("##A\n##B\n#GMM_Algorithm_Stats#\r\n", 0), 0u);
    // Skips the 8 characters of "##A\n##B\n". getline then leaves each '\r' on its line.
    std::istringstream in(stats.substr(8));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    // The 18 lines form six groups of three, each opened by a '#' marker line.
    ASSERT_EQ(lines.size(), 18u);
    for (std::size_t i = 0; i < lines.size(); i += 3) EXPECT_EQ(lines[i].front(), '#') << lines[i];
    // lines[5] is the third line of the second group, read as "cells,noise". stol stops at the
    // first non-digit, so a trailing '\r' does no harm. The two counts must add up to the number
    // of simulated rows.
    const long cells = std::stol(lines[5].substr(0, lines[5].find(',')));
    const long noise = std::stol(lines[5].substr(lines[5].find(',') + 1));
    EXPECT_EQ(cells + noise, static_cast<long>(rows.size()));

    // The called cells, one a line in table order, as the driver returns them.
    const CallingRun direct = run_calling(rows, "command_direct", false);
    std::string expected;
    for (const std::string& label : direct.called) expected += label + "\n";
    EXPECT_EQ(support::read_text_file((out / "sample_ATAC_Called_Cells.txt").string()), expected);
    // The cell count in the program's statistics must equal the number of labels the in-process
    // driver called.
    EXPECT_EQ(static_cast<long>(direct.called.size()), cells);
    EXPECT_GE(accuracy(direct.called, true_cells(rows)).recall, 0.95);
}

}  // namespace
