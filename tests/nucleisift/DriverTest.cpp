// The driver's paths, its log and its refusals; the command's options and input file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "Fixtures.h"
#include "LogCapture.h"
#include "PausedRun.h"
#include "ScratchFolder.h"
#include "SmallDisk.h"
#include "stats/Random.h"
#include "support/Files.h"

namespace {

using namespace nucleisift;

// The log's messages without their time stamps.
std::vector<std::string> messages(const std::string& log) {
    // Each log line that holds " - ", is longer than 23 characters and has a dash at index 4
    // starts a new message, kept from after the " - "; any other line is joined onto the previous
    // message with a newline. Lines that come before the first such line are dropped.
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find(" - ");
        if (at != std::string::npos && line.size() > 23 && line[4] == '-')
            out.push_back(line.substr(at + 3));
        else if (!out.empty())
            out.back() += "\n" + line;
    }
    return out;
}

// What one driver call gives back: the labels it called, the log split into messages, every figure
// it drew, and the text of the statistics file it wrote.
struct Outcome {
    std::vector<std::string> called;
    std::vector<std::string> log;
    CapturedFigures figures;
    std::string stats;
};

// Runs call_cells under the run name "run" in a scratch folder named by `folder`. Seams is taken
// by value, so setting its draw hook here leaves the caller's copy as it was.
Outcome call(CellTable& table, const std::string& folder, bool dynamic = false, Seams seams = {}) {
    Outcome out;
    LogCapture capture;
    // Sends every figure into out.figures instead of the usual drawing, so tests can check plot
    // names and the lines on each axis.
    seams.draw = out.figures.sink();
    const std::string outdir = scratch_path("nucleisift_driver", folder);
    // The two nullopt arguments are passed the same way the test for default statistics passes
    // them.
    out.called = call_cells(table, dynamic, std::nullopt, "run", std::nullopt, outdir, seams);
    // The capture is still in scope here, so the log holds only what this one call wrote.
    out.log = messages(capture.text());
    // The statistics file name is built from outdir and the run name "run" passed above.
    out.stats = support::read_text_file(outdir + "/run_CellLabelAlgorithmStats.csv");
    return out;
}

// Writes the statistics file with both optional values empty and returns its text. Runs that stop
// early and runs over an empty input are compared against it.
std::string default_stats() {
    const std::string path = scratch_path("nucleisift_driver", "defaults.csv");
    write_cell_label_stats(path, std::nullopt, std::nullopt);
    return support::read_text_file(path);
}

// Gives `rows` rows labelled L0, L1, … that all share the same sites, FRiP, and fragment count.
// The fragment count is twice the sites, so 500 sites give 1000 fragments.
CellTable uniform_table(std::size_t rows, std::int32_t sites, float frip) {
    CellTable table;
    for (std::size_t i = 0; i < rows; ++i) table.add_row("L" + std::to_string(i), sites, frip, sites * 2);
    return table;
}

using Names = std::vector<std::string>;

// Each case ends before any cell is called. Even so, each run writes the default statistics, and
// every case except the empty table adds log counts and a cluster column and logs two messages.
TEST(Driver, EarlyStopsWriteTheDefaultStatistics) {
    const struct {
        const char* what;
        CellTable table;
        Names columns;
        std::size_t log_lines;
    } cases[] = {
        {"empty", uniform_table(0, 1, 0.5f), {}, 0},
        {"one row", uniform_table(1, 500, 0.5f), {"log_counts", "cellCluster"}, 2},
        {"all counts equal", uniform_table(100, 500, 0.5f), {"log_counts", "cellCluster"}, 2},
        {"no row passes the FRiP threshold", uniform_table(100, 500, 0.05f), {"log_counts", "cellCluster"}, 2},
    };
    // Copied by value because `cases` is const and call() needs a mutable table. This also means
    // each case starts from its own table.
    for (auto c : cases) {
        const Outcome out = call(c.table, "early");
        EXPECT_TRUE(out.called.empty()) << c.what;
        EXPECT_EQ(out.stats, default_stats()) << c.what;
        Names columns = c.table.column_names();
        // The first three columns belong to the table as built; the rest are what the driver
        // added.
        columns.erase(columns.begin(), columns.begin() + 3);
        EXPECT_EQ(columns, c.columns) << c.what;
        // The empty table logs nothing at all, while every other case logs exactly two messages.
        ASSERT_EQ(out.log.size(), c.log_lines) << c.what;
        if (c.log_lines > 0) {
            EXPECT_EQ(out.log[1], "INFO -      No cell was found in atac because any count cutoff was not valid.");
            // Two figures are drawn even though the run stops before calling any cell.
            EXPECT_EQ(out.figures.names().size(), 2u);
        }
    }
}

// A dynamic FRiP threshold is only computed from fifty rows or more. At forty-nine rows, the fixed
// 0.1 is logged as the fallback and then as the threshold in use.
TEST(Driver, DynamicThresholdNeedsFiftyRows) {
    // The generator is seeded, so every run gives the same rows.
    const auto rows = simulate::simulate_atac_cells({.cells = 20, .background = 30, .seed = 4});
    CellTable fifty = table_of(rows);
    // The same rows less the last, one fewer than the fifty the dynamic threshold needs.
    CellTable forty_nine = table_of(std::vector<simulate::AtacCellRow>(rows.begin(), rows.end() - 1));
    const Outcome few = call(forty_nine, "dynamic49", true);
    ASSERT_GE(few.log.size(), 2u);
    EXPECT_EQ(few.log[0],
              "INFO -      The threshold for fraction of transposase sites in peaks cannot be determined dynamically \n"
              "     because the number of cell is less than 50 \n"
              "     0.1 is  used instead");
    EXPECT_EQ(few.log[1], "INFO -      The threshold of fraction of transposase sites in peaks: 0.1");
    const Outcome enough = call(fifty, "dynamic50", true);
    // After the call, both flags on the fifty-row table are still false.
    EXPECT_FALSE(fifty.is_landmark);
    EXPECT_FALSE(fifty.cluster_FRiP);
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix. The dynamic value is
    // not pinned, only that it was logged first.
    EXPECT_EQ(enough.log[0].rfind("INFO -      The threshold of fraction of transposase sites in peaks: ", 0), 0u);
}

// A full run over 300 cells and 6000 background rows, plus two rows placed exactly on the
// thresholds. It checks the order of the stage messages, the added columns, the figures, and that
// the called count matches the refit column.
TEST(Driver, FullRunLogsEveryStageAndLabelsEveryRow) {
    const auto rows = simulate::simulate_atac_cells({.cells = 300, .background = 6000, .seed = 3});
    CellTable table = table_of(rows);
    // This row's FRiP of 0.1 equals the fixed threshold, so it shows that equality passes the FRiP
    // filter.
    table.add_row("frip_at_threshold", 5000, 0.1f, 25000);
    // 10 sites give a log count of exactly log10(10) = 1.0, which matches the cutoff found below.
    // The row must therefore come out as a non-cell.
    table.add_row("log_at_cutoff", 10, 0.5f, 10);
    // Sorting again puts the two added rows among the others by their sites in peaks.
    sort_by_sites_in_peaks(table);
    const Outcome out = call(table, "full");
    // The scan settles on 1.0: a FRiP equal to the threshold passes, a log count equal to the cutoff does not.
    const auto cutoff = out.figures.by_name.at("run_weight_diff_logCount_threshold.png").axes[0].all<plot::VLine>();
    ASSERT_EQ(cutoff.size(), 1u);
    ASSERT_EQ(cutoff[0]->x, 1.0);
    // Gives the index of a label after the sort. A label that is missing would give
    // table.labels.size().
    const auto row_of = [&](const std::string& label) {
        return static_cast<std::size_t>(std::find(table.labels.begin(), table.labels.end(), label) -
                                        table.labels.begin());
    };
    EXPECT_EQ((*table.cellCluster)[row_of("frip_at_threshold")], CELL_CLUST);
    EXPECT_EQ((*table.cellCluster)[row_of("log_at_cutoff")], NONCELL_CLUST);
    // Seven messages mean the second calling step ran and was logged separately ("apart"). With
    // six, its message is missing and the last stage is the false-positive filter.
    ASSERT_TRUE(out.log.size() == 6u || out.log.size() == 7u);
    const bool apart = out.log.size() == 7u;
    const char* const starts[] = {
        "INFO -      The threshold of fraction of transposase sites in peaks: 0.1", "INFO -      Cells with less than ",
        "INFO -      The number of cells filtered out either by low fraction of transposase sites in peaks or low "
        "transposase sites in peaks: ",
        "INFO -      After filtering out cells with low fraction of transposase sites in peaks or low transposase "
        "sites in peaks: ",
        "INFO -      After the first cell calling step: "};
    // Only the prefixes of the first five messages are fixed, because the counts inside them
    // depend on the fit.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(out.log[i].rfind(starts[i], 0), 0u) << out.log[i];
    if (apart) {
        EXPECT_EQ(out.log[5].rfind("INFO -      After the second cell calling step: ", 0), 0u);
    }
    EXPECT_EQ(out.log.back().rfind(apart ? "INFO -      After recovering false negative cells: "
                                         : "INFO -      After filtering out false positive cells: ",
                                   0),
              0u);
    // The column cellCluster_gmm2 exists only when the second step ran apart. It sits between the
    // first mixture's column and I_include.
    Names expected = {"log_counts", "cellCluster", "cellCluster_gmm1"};
    if (apart) expected.push_back("cellCluster_gmm2");
    expected.insert(expected.end(), {"I_include", "cellCluster_refit", "cellType"});
    Names columns = table.column_names();
    EXPECT_EQ(Names(columns.begin() + 3, columns.end()), expected);
    Names figures = {"run_GMM1_fit.png",
                     "run_GMM2_fit.png",
                     "run_Refit.png",
                     "run_hist_log_odds_ratio.png",
                     "run_putative_cell_count.png",
                     "run_stability_score_logCount_threshold.png",
                     "run_weight_diff_logCount_threshold.png"};
    // The GMM2 result figure is drawn only in the seven-message case, and it sorts third among the
    // figure names.
    if (apart) figures.insert(figures.begin() + 2, "run_GMM2_result.png");
    EXPECT_EQ(out.figures.names(), figures);
    // The list of called labels has as many entries as the refit column has putative cells.
    EXPECT_EQ(static_cast<long>(out.called.size()), get_number_putative_cell(*table.cellCluster_refit));
}

// Noise around a log count of 1.2, well apart from a wide population around 2.2 and a narrow one
// around 3 above it: the narrow one has the higher upper bound, so it is the first mixture's cell
// component, yet the wide one's tail owns the top rows.
CellTable wide_and_narrow() {
    // Seed 3 fixes the draws, so the structure described above holds on every run.
    CellTable table;
    stats::Random random(3);
    const auto normal = [&](double mean, double sd) {
        // Box–Muller transform: sqrt(-2 ln u)·cos(2πv) is a standard normal draw. Taking 1 -
        // uniform keeps u above zero when uniform returns values in [0, 1), so the log is finite.
        const double u = 1 - random.uniform(), v = random.uniform();
        return mean + sd * std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
    };
    const auto add = [&](const std::string& label, double log_count) {
        // Sites are 10 to the power of the log count, rounded. For example, 2.2 gives 10^2.2 ≈
        // 158.49, which rounds to 158 sites.
        const auto sites = static_cast<std::int32_t>(std::round(std::pow(10, log_count)));
        // Fragments are sites / 0.6, so sites / (2 × fragments) is about 0.3, matching the FRiP
        // given. For example, 158 sites give 263 fragments, and 158 / 526 ≈ 0.3004.
        table.add_row(label, sites, 0.3f, static_cast<std::int32_t>(std::round(sites / 0.6)));
    };
    // Rows L0 to L399 come from the wide population and L400 to L799 from the narrow one.
    for (int i = 0; i < 800; ++i) add("L" + std::to_string(i), i < 400 ? normal(2.2, 0.4) : normal(3, 0.05));
    // 2000 background rows, far below both populations.
    for (int i = 0; i < 2000; ++i) add("B" + std::to_string(i), normal(1.2, 0.08));
    sort_by_sites_in_peaks(table);
    return table;
}

// When the first mixture finds no cell component, the run stops after the first step. It adds
// cellType with every row marked NonCells, draws three figures, and records zero putative cells in
// the statistics.
TEST(Driver, NoFirstMixtureCellLabelsEveryRowNonCell) {
    CellTable table = wide_and_narrow();
    const Outcome out = call(table, "no_gmm1_cell");
    EXPECT_TRUE(out.called.empty());
    ASSERT_EQ(out.log.back(), "INFO -      After the first cell calling step: 0 putative cells found");
    const Names columns = table.column_names();
    // There is no gmm2, I_include or refit column, because the run stopped after the first step.
    EXPECT_EQ(Names(columns.begin() + 3, columns.end()),
              (Names{"log_counts", "cellCluster", "cellCluster_gmm1", "cellType"}));
    EXPECT_EQ(std::count(table.cellType->begin(), table.cellType->end(), CellType::NonCells),
              static_cast<long>(table.size()));
    EXPECT_EQ(out.figures.names(), (Names{"run_GMM1_fit.png", "run_stability_score_logCount_threshold.png",
                                          "run_weight_diff_logCount_threshold.png"}));
    // The statistics use CRLF line endings. The count row reads 0 putative cells, every row as
    // noise, and a ratio of 0.
    EXPECT_NE(out.stats.find(",0,0,0,FALSE\r\n#Counts#\r\nPutative_Cells,Noise_Cells,Ratio_Noise:Putative_Cells\r\n0," +
                             std::to_string(table.size()) + ",0\r\n"),
              std::string::npos)
        << out.stats;
}

// Stopping the mixture fit after one iteration forces non-convergence. The run still finishes,
// warning once for the cutoff scan and at least twice in all.
TEST(Driver, ANonConvergingFitIsUsedWithOneWarningPerStage) {
    CellTable table = table_of(simulate::simulate_atac_cells({.cells = 300, .background = 6000, .seed = 3}));
    Seams seams;
    seams.mixture.max_iter = 1;
    const Outcome out = call(table, "nonconverging", false, seams);
    std::size_t scan_warnings = 0, warnings = 0;
    for (const auto& line : out.log) {
        if (line.rfind("WARNING", 0) != 0) continue;
        ++warnings;
        // A boolean added to a size_t counts as 0 or 1.
        scan_warnings += line.find("log-count cutoff scan") != std::string::npos;
    }
    EXPECT_EQ(scan_warnings, 1u);
    EXPECT_GE(warnings, 2u);
}

// Tables with a bad value, and a run name holding "..", are refused with invalid_argument. No
// output folder is created in either case.
TEST(Driver, RefusesTablesAndNamesItCannotUse) {
    const float inf = std::numeric_limits<float>::infinity();
    // Each of these tables has exactly one fault: a -inf FRiP, a repeated label, or a negative
    // fragment count.
    CellTable infinite = uniform_table(3, 5, 0.5f);
    infinite.fraction_transposase_sites_in_peaks[1] = -inf;
    CellTable repeated = uniform_table(3, 5, 0.5f);
    repeated.labels[2] = repeated.labels[0];
    CellTable negative = uniform_table(3, 5, 0.5f);
    negative.fragments[0] = -1;
    for (CellTable* table : {&infinite, &repeated, &negative})
        EXPECT_THROW(call_cells(*table, false, std::nullopt, "run", std::nullopt,
                                scratch_path("nucleisift_driver", "refused"), {}),
                     std::invalid_argument);
    // All three refusals share one output path, and it still does not exist afterwards.
    EXPECT_FALSE(std::filesystem::exists(scratch_path("nucleisift_driver", "refused")));
    CellTable fine = uniform_table(3, 5, 0.5f);
    // The table itself is valid here; only the run name "../run" is refused.
    EXPECT_THROW(
        call_cells(fine, false, std::nullopt, "../run", std::nullopt, scratch_path("nucleisift_driver", "refused"), {}),
        std::invalid_argument);

    // A FRiP that is not a number is refused, naming the row and its label, before any work.
    CellTable with_nan = uniform_table(3, 5, 0.5f);
    // std::nanf("") gives a quiet NaN.
    with_nan.fraction_transposase_sites_in_peaks[1] = std::nanf("");
    try {
        call_cells(with_nan, false, std::nullopt, "run", std::nullopt, scratch_path("nucleisift_driver", "nan"), {});
        ADD_FAILURE() << "a NaN FRiP was accepted";
    } catch (const std::invalid_argument& error) {
        // Rows in the message are counted from 1, so index 1 is reported as "row 2 (L1)".
        EXPECT_NE(std::string(error.what()).find("row 2 (L1)"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("nan"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(scratch_path("nucleisift_driver", "nan")));
}

// Every bad file is refused with invalid_argument, and the message names the file path and the
// fault. The test then checks which FRiP spellings and roundings are accepted.
TEST(CellFile, ReadErrorsNameTheFileAndLine) {
    const std::string path = scratch_path("nucleisift_driver", "cells.csv");
    // Each pair is a file's text and a fragment its error must contain. The four fields are label,
    // sites in peaks, FRiP and fragments, with FRiP checked against sites / (2 × fragments).
    const std::pair<const char*, const char*> cases[] = {
        {"cell,sites,frip,fragments\n", "line 1"},
        {"A,5,0.25,10\nB,5,0.25\n", "line 2: expected 4 fields"},
        {"A,5,0.25,10\nB,x,0.25,10\n", "line 2"},
        {"A,-5,0.5,10\n", "negative"},
        {"A,5,0.5,3000000000\n", "out of range"},
        {"A,5,inf,10\n", "line 1: fraction of transposase sites in peaks 'inf' of cell label 'A' is not a finite"},
        {"A,5,0.25,10\nB,5,nan,10\n", "line 2: fraction of transposase sites in peaks 'nan' of cell label 'B'"},
        {"A,5,NaN,10\n", "'NaN' of cell label 'A' is not a finite number"},
        {"A,5,-inf,10\n", "is not a finite number"},
        {"A,5,1e50,10\n", "'1e50' of cell label 'A' is not a finite number"},
        {"A,5,,10\n", "'' of cell label 'A' is not a number"},
        {"A,5,0.5x,10\n", "'0.5x' of cell label 'A' is not a number"},
        {"A,5, ,10\n", "' ' of cell label 'A' is not a number"},
        {"A,5,+-1,10\n", "'+-1' of cell label 'A' is not a number"},
        {"A,5,0.25,10\nB,5,0.25,10\nA,6,0.3,10\n", "lines 1 and 3"},
        {"A,5,0.25,10\n\"B,5,0.25,10\n", "line 2: unterminated"},
        // Rows that no count of fragments can give.
        {"A,5,0.25,10\n,5,0.25,10\n", "line 2: the cell label is empty"},
        {"A,1000000,1,1\n",
         "line 1: cell label 'A' has 1000000 transposase sites in peaks, more than twice its 1 "
         "fragments"},
        {"A,5,-0.5,10\n", "line 1: cell label 'A' has a fraction of transposase sites in peaks of -0.5, outside"},
        {"A,5,7.5,10\n", "of 7.5, outside [0, 1]"},
        {"A,400,0.25,200\n",
         "line 1: cell label 'A' has a fraction of transposase sites in peaks of 0.25, but its "
         "400 sites in peaks of 400 sites make 1"},
        // A FRiP further from its counts than one rounded to three decimals, and swapped columns.
        {"A,5,0.2506,10\n", "of 0.2506, but its 5 sites in peaks of 20 sites make 0.25"},
        {"A,1639,0.4394,1865\nB,1865,0.4394,1639\n",
         "line 2: cell label 'B' has a fraction of transposase sites in peaks of 0.4394, but its 1865 sites in peaks "
         "of 3278 sites make 0.5689"},
        {"A,1639,1865,0.4394\n", "fragments '0.4394' is not a whole number"},
    };
    // All cases reuse one path, so each write replaces the previous case's file.
    for (const auto& [text, fragment] : cases) {
        support::write_text_file(path, text);
        try {
            read_cell_table(path);
            // Reached only if the read accepted the text.
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_NE(message.find(fragment), std::string::npos) << message;
        }
    }
    // FRiP as the peak counter writes it: the ratio in single precision, shortest text; or rounded
    // to a few decimals (1639 sites in peaks of 2 x 1865 make 0.439410...).
    support::write_text_file(path,
                             "B,5, +0.125,20\r\nA,7,0.25,14\r\nC,1,0.16666667,3\nD,0,0,0\nE,0,0,4\n"
                             "F,1639,0.4394,1865\nG,1638,0.439,1865\nH,4,0.2500011,8\n");
    // Examples that pass: " +0.125" with a leading blank and a plus sign, then a CRLF ending. C
    // gives 1 / 6 ≈ 0.16666667. D and E have 0 sites, so FRiP is 0. G gives 1638 / 3730 ≈ 0.43914,
    // which is 0.439 to three places. H gives 4 / 16 = 0.25, close to 0.2500011.
    CellTable table = read_cell_table(path);
    ASSERT_EQ(table.size(), 8u);
    // The blank and the plus sign around 0.125 are read past.
    EXPECT_EQ(table.fraction_transposase_sites_in_peaks[0], 0.125f);
    EXPECT_EQ(table.fraction_transposase_sites_in_peaks[5], 0.4394f);
    sort_by_sites_in_peaks(table);
    // Sorted by descending sites in peaks: 1639, 1638, 7, 5, 4, 1, then the two zeros.
    EXPECT_EQ(table.labels, (std::vector<std::string>{"F", "G", "A", "B", "H", "C", "D", "E"}));
    support::write_text_file(path, "");
    // An empty file is read as a table with no rows, not as an error.
    EXPECT_EQ(read_cell_table(path).size(), 0u);
}

// Runs the program from a shell in a scratch folder, with stderr sent to err.txt there. Returns
// the exit code, or -1 if the shell did not exit normally.
int run_command(const std::string& folder, const std::string& arguments) {
    const std::filesystem::path work = scratch_path("nucleisift_driver", folder);
    std::filesystem::create_directories(work);
    // The folder and program are single-quoted. The arguments are not, so the shell parses them:
    // '' becomes an empty argument and "> help.txt" becomes a redirection.
    const std::string line = "cd '" + work.string() + "' && '" NUCLEISIFT_PROGRAM "' " + arguments + " 2>err.txt";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Option errors exit with 2, a bad input file with 1, and a missing file name with 0 after a
// warning. Only the empty input file creates the output folder.
TEST(Command, OptionAndInputErrors) {
    const std::filesystem::path base = scratch_path("nucleisift_driver", "");
    const struct {
        const char* folder;
        const char* file;
        const char* arguments;
        int status;
        bool folder_made;
    } cases[] = {
        {"no_name", "A,5,0.25,10\n", "--atac-cell-calling-data-file c.csv", 2, false},
        {"unknown", "A,5,0.25,10\n", "--run-base-name r --colour blue", 2, false},
        {"zero_expected", "A,5,0.25,10\n",
         "--run-base-name r --atac-cell-calling-data-file c.csv --expected-cell-count 0", 2, false},
        {"text_expected", "A,5,0.25,10\n",
         "--run-base-name r --atac-cell-calling-data-file c.csv --expected-cell-count many", 2, false},
        {"no_file", "", "--run-base-name r", 0, false},
        {"empty_file_name", "", "--run-base-name r --atac-cell-calling-data-file ''", 0, false},
        {"header_line", "cell,sites,frip,fragments\nA,5,0.25,10\n",
         "--run-base-name r --atac-cell-calling-data-file c.csv", 1, false},
        {"empty_file", "", "--run-base-name r --atac-cell-calling-data-file c.csv", 0, true},
        {"nan_frip", "A,5,0.25,10\nB,5,nan,10\n", "--run-base-name r --atac-cell-calling-data-file c.csv", 1, false},
        {"swapped_columns", "A,5,0.25,10\nB,20,0.125,5\n", "--run-base-name r --atac-cell-calling-data-file c.csv", 1,
         false},
    };
    for (const auto& c : cases) {
        const std::filesystem::path work = base / c.folder;
        std::filesystem::create_directories(work);
        // Each case writes c.csv, even when its arguments do not name it.
        support::write_text_file((work / "c.csv").string(), c.file);
        EXPECT_EQ(run_command(c.folder, c.arguments), c.status) << c.folder;
        // The output folder exists only in the empty-file case; every refusal leaves none.
        EXPECT_EQ(std::filesystem::exists(work / "Cell_Label_Filtering"), c.folder_made) << c.folder;
    }
    // An empty input writes the same statistics as the early stops.
    EXPECT_EQ(
        support::read_text_file((base / "empty_file/Cell_Label_Filtering/r_CellLabelAlgorithmStats.csv").string()),
        default_stats());
    // No cell is an empty list of called cells; a step that did not call writes none.
    EXPECT_EQ(support::read_text_file((base / "empty_file/Cell_Label_Filtering/r_ATAC_Called_Cells.txt").string()), "");
    // Errors from reading the input reach stderr with the file name and line.
    for (const char* folder : {"nan_frip", "swapped_columns"})
        EXPECT_NE(support::read_text_file((base / folder / "err.txt").string()).find("c.csv: line 2"),
                  std::string::npos)
            << folder;
    EXPECT_NE(support::read_text_file((base / "no_file/err.txt").string())
                  .find("WARNING - Selected putative cell calling using ATAC, but no ATAC_data_per_cell file provided"),
              std::string::npos);
}

// Names in a folder, sorted; empty when there is no such folder.
std::vector<std::string> listing(const std::filesystem::path& folder) {
    // Gives an empty list when the folder does not exist, so tests can list an output folder that
    // may be missing.
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Names in a folder with their contents ("<folder>" for a folder).
std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder) {
    // Holds each name in the folder with either its file text or "<folder>". This lets a test
    // compare both the names and the contents of a whole folder before and after.
    std::map<std::string, std::string> state;
    for (const std::string& name : listing(folder))
        state[name] = std::filesystem::is_directory(folder / name) ? "<folder>"
                                                                   : support::read_text_file((folder / name).string());
    return state;
}

std::string simulated_cell_file(const std::string& folder) {
    const std::filesystem::path work = scratch_path("nucleisift_driver", folder);
    std::filesystem::create_directories(work);
    const std::string path = (work / "c.csv").string();
    simulate::write_atac_cells_csv(simulate::simulate_atac_cells({.cells = 300, .background = 6000, .seed = 3}), path);
    return path;
}

// A rerun over an earlier run's folder whose table takes a shorter path (cells only: no log-odds refit)
// leaves the folder as a run of that table alone leaves it, and logs each earlier plot it removed; one
// that fails (a folder under the name of a plot it does not draw) leaves the earlier run whole.
TEST(Command, ARerunThatWritesFewerFilesLeavesOnlyItsOwn) {
    // Copied into a local so it can be called like the lambda in the later tests.
    const auto contents = folder_contents;
    const std::string arguments = "--run-base-name r --atac-cell-calling-data-file c.csv";
    // 1000 cells and no background: a table whose run writes fewer files than the simulated one.
    const auto cells_only = simulate::simulate_atac_cells({.cells = 1000, .background = 0, .seed = 20});
    const std::filesystem::path alone_work = scratch_path("nucleisift_driver", "cells_only");
    std::filesystem::create_directories(alone_work);
    simulate::write_atac_cells_csv(cells_only, (alone_work / "c.csv").string());
    // A reference run of this table in its own folder, giving the names and contents a rerun
    // should end with.
    ASSERT_EQ(run_command("cells_only", arguments), 0);
    const auto alone = contents(alone_work / "Cell_Label_Filtering");
    Names alone_names;
    for (const auto& entry : alone) alone_names.push_back(entry.first);
    // The second pass puts a folder under one dropped name, so removing the earlier file fails and
    // the rerun must exit with 1 and change nothing.
    for (const bool folder_in_the_way : {false, true}) {
        const std::string name = folder_in_the_way ? "fewer_fails" : "fewer";
        SCOPED_TRACE(name);
        const std::filesystem::path work = std::filesystem::path(simulated_cell_file(name)).parent_path();
        const std::filesystem::path out = work / "Cell_Label_Filtering";
        ASSERT_EQ(run_command(name, arguments), 0);
        Names every_output;  // what a run may write
        // OUTPUT_SUFFIXES lists every name a run can write. It is sorted so std::includes and
        // set_difference can use it.
        for (const char* suffix : OUTPUT_SUFFIXES) every_output.push_back(std::string("r") + suffix);
        std::sort(every_output.begin(), every_output.end());
        const Names earlier = listing(out);
        ASSERT_TRUE(std::includes(every_output.begin(), every_output.end(), earlier.begin(), earlier.end()));
        Names dropped;  // what the earlier run wrote and the rerun does not
        std::set_difference(earlier.begin(), earlier.end(), alone_names.begin(), alone_names.end(),
                            std::back_inserter(dropped));
        // With nothing dropped, the test would not check any removal.
        ASSERT_FALSE(dropped.empty());
        if (folder_in_the_way) {
            // A directory now takes the place of the first earlier file that the rerun will not
            // write.
            std::filesystem::remove(out / dropped.front());
            std::filesystem::create_directory(out / dropped.front());
        }
        const auto before = contents(out);
        // The rerun reads the cells-only table from the folder where the full table ran before.
        simulate::write_atac_cells_csv(cells_only, (work / "c.csv").string());
        EXPECT_EQ(run_command(name, arguments), folder_in_the_way ? 1 : 0);
        const std::string err = support::read_text_file((work / "err.txt").string());
        if (folder_in_the_way) {
            EXPECT_TRUE(contents(out) == before) << "the earlier run's files changed";
            // The failure names the path that could not be removed.
            EXPECT_NE(err.find(dropped.front()), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(listing(out), alone_names);
        EXPECT_TRUE(contents(out) == alone) << "the files differ from those of a run of the same table alone";
        // Each earlier file that was removed is logged with its full path.
        for (const std::string& earlier : dropped)
            EXPECT_NE(err.find("Removed " + (out / earlier).string() + ", written by an earlier run in this folder"),
                      std::string::npos)
                << err;
    }
}

// The dynamic FRiP threshold loses cells on simulated libraries (most of all where the cells form
// the only mode); its help says how many at worst, and a run that uses it warns so.
TEST(Command, HelpAndRunWarnOfTheDynamicThreshold) {
    // The caution must appear in the help as well as in a dynamic run's warning.
    const char* const caution =
        "The dynamic threshold can lose cells: on simulated libraries whose cells form the only mode it called "
        "none of them in some (recall 0: the threshold lay above the cells' FRiP), where the fixed threshold called at "
        "least 99% of them; the fixed threshold is recommended.";
    EXPECT_EQ(run_command("help", "--help > help.txt"), 0);
    std::string help = support::read_text_file(scratch_path("nucleisift_driver", "help/help.txt"));
    // Newlines become blanks and the words are joined again with single blanks, so the help's line
    // wrapping cannot break the match.
    std::replace(help.begin(), help.end(), '\n', ' ');
    std::string words;  // the help's words, one blank between each two
    // The istringstream holds its own copy of help, so reusing help as the word variable does not
    // disturb the reading.
    for (std::istringstream in(help); in >> help;) words += (words.empty() ? "" : " ") + help;
    EXPECT_NE(words.find(caution), std::string::npos) << words;

    for (const bool dynamic : {true, false}) {
        const std::string folder = dynamic ? "dynamic" : "fixed";
        std::filesystem::create_directories(scratch_path("nucleisift_driver", folder));
        // A one-row file is enough, since only the warning is checked.
        support::write_text_file(scratch_path("nucleisift_driver", folder + "/c.csv"), "A,5,0.25,10\n");
        EXPECT_EQ(run_command(folder, std::string("--run-base-name r --atac-cell-calling-data-file c.csv") +
                                          (dynamic ? " --use-dynamic-FRiP-threshold" : "")),
                  0);
        const std::string err = support::read_text_file(scratch_path("nucleisift_driver", folder + "/err.txt"));
        // The warning appears if and only if the dynamic threshold was asked for.
        EXPECT_EQ(err.find(std::string("WARNING - ") + caution) != std::string::npos, dynamic) << err;
    }
}

// The statistics, the plots and the called cells are published together or not at all: when the
// last name is taken by a folder, nothing else keeps its name either.
TEST(Command, PublishesEveryOutputOrNone) {
    // Only the folder is needed; the returned path is not used.
    simulated_cell_file("taken");
    const std::filesystem::path out =
        std::filesystem::path(scratch_path("nucleisift_driver", "taken")) / "Cell_Label_Filtering";
    // create_directories makes a directory under the name of the called-cells file, so publishing
    // it fails.
    std::filesystem::create_directories(out / "r_ATAC_Called_Cells.txt");
    EXPECT_EQ(run_command("taken", "--run-base-name r --atac-cell-calling-data-file c.csv"), 1);
    // None of the other outputs is left under its name, and no temporary remains beside the
    // folder.
    EXPECT_EQ(listing(out), (Names{"r_ATAC_Called_Cells.txt"}));
    const std::string err = support::read_text_file((out.parent_path() / "err.txt").string());
    EXPECT_NE(err.find("r_ATAC_Called_Cells.txt"), std::string::npos) << err;
}

// A rerun over an earlier run's folder that fails at its last rename leaves the earlier run's files
// as they were: names and contents.
TEST(Command, AFailedRerunKeepsTheEarlierRunWhole) {
    simulated_cell_file("rerun");
    const std::filesystem::path out =
        std::filesystem::path(scratch_path("nucleisift_driver", "rerun")) / "Cell_Label_Filtering";
    ASSERT_EQ(run_command("rerun", "--run-base-name r --atac-cell-calling-data-file c.csv"), 0);
    // The earlier run's called-cells file is replaced by a folder, so the rerun's last rename
    // fails.
    std::filesystem::remove(out / "r_ATAC_Called_Cells.txt");
    std::filesystem::create_directories(out / "r_ATAC_Called_Cells.txt");
    const auto contents = [&] { return folder_contents(out); };
    const auto before = contents();
    // The earlier run left more than eight entries, so the comparison covers a full set of
    // outputs.
    ASSERT_GT(before.size(), 8u);
    EXPECT_EQ(run_command("rerun", "--run-base-name r --atac-cell-calling-data-file c.csv"), 1);
    // After the failed rerun, every name and every file's text is exactly as it was.
    EXPECT_EQ(contents(), before);
}

// Runs the command in `folder` as run_command does, held once `call` has succeeded on a path holding `path_part`, and
// stopped there by `signal` sent to its group (see PausedRun.h); returns its wait status.
int stopped_at(const std::string& folder, const std::string& arguments, const char* call, const std::string& path_part,
               int signal) {
    // The marks folder sits beside the work folder, outside it, so it never appears in the listing
    // of the work folder.
    const std::filesystem::path work = scratch_path("nucleisift_driver", folder);
    return paused_run::stopped_at(work, work.parent_path() / (folder + "_marks"), PAUSED_CALL_LIBRARY,
                                  NUCLEISIFT_PROGRAM, arguments, call, path_part, signal);
}

// A rerun stopped by a signal to its group, over an earlier run's folder, ends by that signal and leaves no
// temporary: stopped before its publishing, it leaves the earlier run's files whole; stopped while it renames
// its files onto their names, it ends the publishing first, and leaves its own files alone.
TEST(Command, AStoppedRerunLeavesOneRunWhole) {
    // A two-row input whose first run gives four outputs. Each case reruns over a copy of them
    // with an empty input.
    const std::filesystem::path base = scratch_path("nucleisift_driver", "stopped");
    std::filesystem::create_directories(base);
    support::write_text_file((base / "c.csv").string(), "A,5,0.25,10\nB,6,0.25,12\n");
    ASSERT_EQ(run_command("stopped", "--run-base-name r --atac-cell-calling-data-file c.csv"), 0);
    const auto earlier = folder_contents(base / "Cell_Label_Filtering");
    ASSERT_EQ(earlier.size(), 4u);
    // What a run over an empty input publishes: an empty called-cells list and the default
    // statistics.
    const std::map<std::string, std::string> rerun = {{"r_ATAC_Called_Cells.txt", ""},
                                                      {"r_CellLabelAlgorithmStats.csv", default_stats()}};
    const struct {
        const char* what;
        int signal;
        const char* call;
        const char* path_part;  // of the call the rerun is stopped after
        bool published;
    } cases[] = {
        {"the last temporary is made", SIGTERM, "mkostemp", "/.r_ATAC_Called_Cells.txt.tmp.", false},
        {"the first file has its name", SIGINT, "rename", "/r_CellLabelAlgorithmStats.csv", true},
        {"the first file has its name", SIGHUP, "rename", "/r_CellLabelAlgorithmStats.csv", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + strsignal(c.signal));
        // Each signal gets its own folder, named by its abbreviation.
        const std::string folder = std::string("stopped_") + sigabbrev_np(c.signal);
        const std::filesystem::path work = scratch_path("nucleisift_driver", folder);
        // Clearing the folder first means nothing from an earlier run of this test is left in the
        // listing.
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        // The first run's outputs are copied in, so the rerun works over an earlier run's folder.
        std::filesystem::copy(base / "Cell_Label_Filtering", work / "Cell_Label_Filtering");
        support::write_text_file((work / "c.csv").string(), "");
        const int status =
            stopped_at(folder, "--run-base-name r --atac-cell-calling-data-file c.csv", c.call, c.path_part, c.signal);
        // The process must have ended by the signal itself, not by an exit.
        ASSERT_TRUE(WIFSIGNALED(status)) << "not stopped: " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        // Only the output folder, the input and err.txt remain; no other file is left in the work
        // folder.
        EXPECT_EQ(listing(work), (Names{"Cell_Label_Filtering", "c.csv", "err.txt"}));
        // Comparing the whole contents also shows that no temporary file was left in the output
        // folder. It then holds either the earlier run's files or the rerun's files.
        EXPECT_TRUE(folder_contents(work / "Cell_Label_Filtering") == (c.published ? rerun : earlier))
            << "left: " << ::testing::PrintToString(listing(work / "Cell_Label_Filtering"));
        EXPECT_NE(support::read_text_file((work / "err.txt").string()).find("Interrupted by signal"),
                  std::string::npos);
    }
}

// A full disk is named as such, with the file, and leaves no output folder behind.
TEST(Command, AFullDiskNamesTheFileAndLeavesNoFolder) {
    // Needs a private small file system; without one the test is skipped.
    if (!small_disk::available()) GTEST_SKIP() << "this machine does not allow a private small file system";
    const std::string input = simulated_cell_file("full_disk_input");
    const std::filesystem::path disk = scratch_path("nucleisift_driver", "full_disk");
    std::filesystem::create_directories(disk);
    const std::string err = scratch_path("nucleisift_driver", "full_disk_err.txt");
    const std::string listing_file = scratch_path("nucleisift_driver", "full_disk_listing.txt");
    // Two sizes, 16384 and 262144 bytes, so the disk fills at different points of the run.
    for (const std::size_t bytes : {16384, 262144}) {
        SCOPED_TRACE(bytes);
        // exec makes the program replace the shell, so the exit status checked below is the
        // program's own.
        const std::string program = "cd " + small_disk::quoted(disk.string()) +
                                    " && exec '" NUCLEISIFT_PROGRAM
                                    "' --run-base-name r --atac-cell-calling-data-file " +
                                    small_disk::quoted(input) + " 2>" + small_disk::quoted(err);
        std::string line;
        // The wrapper's words are quoted one by one and joined into a single shell line.
        for (const std::string& word : small_disk::command(disk.string(), bytes, listing_file, {"sh", "-c", program}))
            line += small_disk::quoted(word) + " ";
        const int status = std::system(line.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string message = support::read_text_file(err);
        // The message uses the system's wording for ENOSPC and names a path under the output
        // folder.
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        EXPECT_NE(message.find(disk.string() + "/Cell_Label_Filtering/"), std::string::npos) << message;
        // The listing file is expected to be empty, meaning no output folder is left on the small
        // file system.
        EXPECT_EQ(support::read_text_file(listing_file), "");
    }
}

}  // namespace
