// The calling stages one by one, their figures captured.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <system_error>

#include "Fixtures.h"

namespace {

using namespace nucleisift;

// Quantile of the standard normal distribution (bisection on erfc).
double inverse_normal(double p) {
    // Bisection over [-10, 10]. Each of 100 steps moves lo up when the normal CDF at mid, 0.5
    // erfc(-mid/sqrt 2), is below p, and moves hi down otherwise. That shrinks the bracket far
    // below double precision. p = 0.5 gives 0, and p at or beyond 0 or 1 ends near -10 or 10.
    double lo = -10, hi = 10;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

// ---------------------------------------------------------------- FRiP threshold

TEST(FripThreshold, NearestLandmarksByAngleWithTiesToTheLowerLandmark) {
    // Landmarks at 0, 45 and 90 degrees (two at 45), and a zero vector.
    const std::vector<std::pair<double, double>> landmarks = {{1, 1}, {1, 0}, {0, 0}, {2, 2}, {0, 1}};
    // Each query gets all five landmark indices ordered by 1 minus the cosine. Query (1, 0.1), at
    // about 6 degrees, gives landmark 1 (0 degrees) first, then 0 and 3 (45 degrees) in index
    // order. Landmark 4, at 90 degrees (distance about 0.90), comes before the zero vector at
    // exactly 1.
    const auto nearest = nearest_landmarks(landmarks, {{3, 3}, {1, 0.1}, {0, 0}, {1, 0}}, 5);
    EXPECT_EQ(nearest[0], (std::vector<std::size_t>{0, 3, 1, 4, 2}));  // 0 and 90 degrees tie: lower first
    EXPECT_EQ(nearest[1], (std::vector<std::size_t>{1, 0, 3, 4, 2}));
    EXPECT_EQ(nearest[2], (std::vector<std::size_t>{0, 1, 2, 3, 4}));  // a zero vector is 1 from everything
    EXPECT_EQ(nearest[3], (std::vector<std::size_t>{1, 0, 3, 2, 4}));  // 90 degrees away: as far as the zero vector
}

TEST(FripThreshold, TheVoteTakesTheMajorityOfEachColumn) {
    // Eleven voters, an odd number, so no column ties. Column 0 has six 1s and becomes 1; column 1
    // has five and becomes 0; column 2 (rows 0, 2, ..., 10) has six and becomes 1. With no columns
    // the result is empty. The thread-count cases give the smaller argument when both are
    // positive; with 0 requested, only at least one thread is asserted.
    Eigen::MatrixXi votes(11, 3);
    votes.col(0) << 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0;
    votes.col(1) << 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1;
    votes.col(2) << 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1;
    EXPECT_EQ(decide_clust_FRiP_for_non_landmarks(votes), (std::vector<int>{1, 0, 1}));
    EXPECT_TRUE(decide_clust_FRiP_for_non_landmarks(Eigen::MatrixXi(11, 0)).empty());
    EXPECT_EQ(vote_thread_count(8, 3), 3u);
    EXPECT_EQ(vote_thread_count(2, 100), 2u);
    EXPECT_GE(vote_thread_count(0, 100), 1u);
}

// Runs with 50, 200, 201 and 3000 rows, a fifth of them cells. Up to 200 rows every row is a
// landmark; above that, between 200 and 400 are. Each row lands in FRiP cluster 0 or 1, the
// threshold is some row's FRiP, and every row of that row's cluster lies at or above it. A fresh
// table voted on with one thread must give the same threshold and clusters as three threads.
TEST(FripThreshold, IsTheSmallestFripOfTheHigherFripCluster) {
    for (std::size_t rows : {50, 200, 201, 3000}) {
        const std::size_t cells = rows / 5;
        CellTable table =
            table_of(simulate::simulate_atac_cells({.cells = cells, .background = rows - cells, .seed = 2}));
        Seams seams;
        seams.vote_threads = 3;
        const float threshold = choose_FRiP_threshold(table, seams);
        ASSERT_TRUE(table.is_landmark && table.cluster_FRiP) << rows;
        const auto landmarks = std::count(table.is_landmark->begin(), table.is_landmark->end(), true);
        if (rows <= 200) {
            EXPECT_EQ(landmarks, static_cast<long>(rows));
        } else {
            EXPECT_TRUE(landmarks >= 200 && landmarks <= 400) << landmarks;
        }
        int cell_cluster = -1;
        for (std::size_t row = 0; row < table.size(); ++row) {
            const int label = (*table.cluster_FRiP)[row];
            ASSERT_TRUE(label == 0 || label == 1);
            // Exact float equality is meant here: the threshold must be one row's FRiP, and that
            // row's cluster is taken as the cell cluster.
            if (table.fraction_transposase_sites_in_peaks[row] == threshold) cell_cluster = label;
        }
        ASSERT_NE(cell_cluster, -1) << "the threshold is some row's FRiP";
        for (std::size_t row = 0; row < table.size(); ++row) {
            if ((*table.cluster_FRiP)[row] == cell_cluster) {
                EXPECT_GE(table.fraction_transposase_sites_in_peaks[row], threshold);
            }
        }
        // A fresh table is needed, because choose_FRiP_threshold writes is_landmark and
        // cluster_FRiP into the table it gets.
        CellTable again =
            table_of(simulate::simulate_atac_cells({.cells = cells, .background = rows - cells, .seed = 2}));
        seams.vote_threads = 1;
        EXPECT_EQ(choose_FRiP_threshold(again, seams), threshold);
        EXPECT_EQ(again.cluster_FRiP, table.cluster_FRiP);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// With too little address space for the vote's thread stacks, starting a thread fails: the
// threads already started are joined and the failure reaches the caller.
[[noreturn]] void vote_without_room_for_threads() {
    CellTable table = table_of(simulate::simulate_atac_cells({.cells = 60, .background = 240, .seed = 2}));
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = static_cast<rlim_t>(pages) * 4096 + (16u << 20);
    const rlimit limit{room, room};
    ::setrlimit(RLIMIT_AS, &limit);
    int status = 3;
    try {
        choose_FRiP_threshold(table, Seams{.vote_threads = 300});
    } catch (const std::system_error&) {
        status = 0;
    }
    std::_Exit(status);
}

// EXPECT_EXIT runs the body in a child process, so the lowered limit never reaches the other
// tests.
TEST(FripThreshold, AThreadThatCannotStartIsAFailure) {
    EXPECT_EXIT(vote_without_room_for_threads(), ::testing::ExitedWithCode(0), "");
}
#endif

// ---------------------------------------------------------------- log-count cutoff

TEST(LogCountCutoff, WorkedExampleOfTheStabilityScore) {
    // Each candidate holds a cutoff, whether it is considered, and a weight difference. Each
    // expected delta is the next row's weight difference minus this row's, 0 on the last (0.50 -
    // 0.60 = -0.10). Each score counts the run of negative deltas from that row on (row 2 sees
    // -0.15, -0.10, then 0, so 2). Row 2 scores highest but is not considered. 1.0 and 1.3 tie at
    // 1, and 1.0 has the larger weight difference, 0.60 against 0.40.
    std::vector<CutoffCandidate> rows = {
        {1.0, true, 0.60}, {1.1, true, 0.50}, {1.2, false, 0.55}, {1.3, true, 0.40}, {1.4, true, 0.30}};
    EXPECT_EQ(choose_cutoff(rows), 1.0);
    const double deltas[] = {-0.10, 0.05, -0.15, -0.10, 0};
    const int scores[] = {1, 0, 2, 1, 0};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_NEAR(rows[i].weight_diff_delta, deltas[i], 1e-12);
        EXPECT_EQ(rows[i].stability_score, scores[i]);
    }
    // Equal weight differences give both rows a score of 0 and no other difference, and the later
    // cutoff, 1.1, is returned. No considered row gives NaN.
    std::vector<CutoffCandidate> equal = {{1.0, true, 0.5}, {1.1, true, 0.5}};
    EXPECT_EQ(choose_cutoff(equal), 1.1);
    std::vector<CutoffCandidate> none = {{1.0, false, 0.5}};
    EXPECT_TRUE(std::isnan(choose_cutoff(none)));
}

TEST(LogCountCutoff, ScanStartsAtOneAndStopsBelowTenValues) {
    std::vector<double> values(50, 0.5);
    values.push_back(1.05);
    for (int i = 0; i < 9; ++i) values.push_back(1.2 + 0.1 * i);
    values.push_back(-std::numeric_limits<double>::infinity());
    // The -infinity and the 50 values at 0.5 all lie below the first cutoff and add no row of
    // their own.
    const auto rows = scan_logCount_cutoffs(values, Seams{});
    ASSERT_EQ(rows.size(), 1u);  // 10 values above 1.0, 9 above 1.1
    EXPECT_EQ(rows[0].logCount_cutoff, 1.0);
}

TEST(LogCountCutoff, NoCandidateGivesNanAndTwoEmptyFigures) {
    // With no values, or with 30 values all below 1.0, there is no candidate and the cutoff is
    // NaN. Both figures are still drawn under the run prefix (listed in map order), at 1800 by
    // 1800 pixels, titled with the run name and with no chosen-cutoff line.
    for (const std::vector<double>& values : {std::vector<double>{}, std::vector<double>(30, 0.9)}) {
        CapturedFigures figures;
        Seams seams;
        seams.draw = figures.sink();
        EXPECT_TRUE(std::isnan(select_logCount_cutoff(values, "run", "out", seams)));
        ASSERT_EQ(figures.names(), (std::vector<std::string>{"run_stability_score_logCount_threshold.png",
                                                             "run_weight_diff_logCount_threshold.png"}));
        const plot::Figure& figure = figures.by_name["run_weight_diff_logCount_threshold.png"];
        EXPECT_EQ(figure.width_px(), 1800);
        EXPECT_EQ(figure.height_px(), 1800);
        EXPECT_TRUE(figure.axes[0].all<plot::VLine>().empty());
        EXPECT_EQ(figure.axes[0].title, "run");
    }
}

// The chosen 1.0 gets one red vertical line. Considered rows are drawn as circles; the single
// unconsidered row, at 1.2, is an X.
TEST(LogCountCutoff, FiguresMarkTheChoice) {
    std::vector<CutoffCandidate> rows = {
        {1.0, true, 0.60}, {1.1, true, 0.50}, {1.2, false, 0.55}, {1.3, true, 0.40}, {1.4, true, 0.30}};
    const double chosen = choose_cutoff(rows);
    const plot::Figure figure = cutoff_scan_figure(rows, true, chosen, "run");
    const plot::Axes& ax = figure.axes[0];
    ASSERT_EQ(ax.all<plot::VLine>().size(), 1u);
    EXPECT_EQ(ax.all<plot::VLine>()[0]->x, 1.0);
    EXPECT_EQ(ax.all<plot::VLine>()[0]->color, "red");
    const auto markers = ax.all<plot::Scatter>();
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0]->marker, plot::Marker::Circle);
    EXPECT_EQ(markers[1]->marker, plot::Marker::X);
    EXPECT_EQ(markers[1]->x, (std::vector<double>{1.2}));
    EXPECT_EQ(markers[1]->y, (std::vector<double>{2}));  // the stability score
    EXPECT_EQ(ax.tick_label_size, 10);
}

// n log counts at evenly spaced quantiles of a normal distribution.
std::vector<double> normal_quantiles(std::size_t n, double mean, double sd) {
    // Gives deterministic normal samples: the probabilities (i + 0.5)/n stay strictly inside (0,
    // 1), where the quantile is finite. For n = 2 they are 0.25 and 0.75, about mean -/+ 0.674 sd.
    std::vector<double> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(mean + sd * inverse_normal((i + 0.5) / static_cast<double>(n)));
    return out;
}

// Takes a by value and returns it with b appended, leaving the caller's vectors untouched.
std::vector<double> joined(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Noise around 0.85 and one broad mode of cells around 2.75. Above the noise, the scan's fits
// split the cells' mode into two components whose intervals overlap; such a split must not count,
// or the cutoff lands among the cells.
std::vector<double> noise_and_one_cell_mode(std::size_t noise, std::size_t cells) {
    return joined(normal_quantiles(noise, 0.85, 0.25), normal_quantiles(cells, 2.75, 0.3));
}

TEST(LogCountCutoff, ASplitOfOneModeIsNoCandidate) {
    // 1000 noise values around 0.85 and 2000 cell values around 2.75.
    std::vector<CutoffCandidate> rows = scan_logCount_cutoffs(noise_and_one_cell_mode(1000, 2000), Seams{});
    // A split at 3.2 scores 1, as the noise split at 1.0 does, and has the larger weight
    // difference: counted, it would win the tie.
    const double cutoff = choose_cutoff(rows);
    // The cutoff must lie in [1.0, 1.6), and no row at or above 1.6 may be considered.
    EXPECT_GE(cutoff, 1.0);
    EXPECT_LT(cutoff, 1.6);
    for (const CutoffCandidate& row : rows)
        EXPECT_TRUE(row.logCount_cutoff < 1.6 || !row.I_consider) << row.logCount_cutoff;
}

// Whatever lies below the cells' own mode (nothing, a few strays, a small mode of debris, the
// noise), the cutoff leaves that mode whole: where nothing but the cells' mode lies above the
// floor, the floor is the cutoff.
TEST(LogCountCutoff, NeverCutsIntoTheCellsMode) {
    const struct {
        const char* what;
        std::vector<double> below;
        std::vector<double> cells;
    } cases[] = {
        {"cells only", {}, normal_quantiles(1000, 2.75, 0.3)},
        {"deep cells only", {}, normal_quantiles(1000, 3.7, 0.3)},
        {"a few strays", normal_quantiles(10, 1.3, 0.15), normal_quantiles(1000, 2.75, 0.3)},
        {"debris", normal_quantiles(75, 1.68, 0.2), normal_quantiles(1000, 2.48, 0.31)},
        {"noise", normal_quantiles(500, 0.85, 0.25), normal_quantiles(1000, 2.75, 0.3)},
    };
    // In each case 99.5% of the cell values must lie strictly above the cutoff; a NaN cutoff keeps
    // none and fails. With nothing below, the cutoff must be exactly the floor, 1.0.
    for (const auto& c : cases) {
        Seams seams;
        seams.draw = [](plot::Figure, const std::string&) {};
        const double cutoff = select_logCount_cutoff(joined(c.below, c.cells), "run", "out", seams);
        const auto kept = std::count_if(c.cells.begin(), c.cells.end(), [&](double v) { return v > cutoff; });
        EXPECT_GE(static_cast<double>(kept), 0.995 * static_cast<double>(c.cells.size())) << c.what << ": " << cutoff;
        if (c.below.empty()) {
            EXPECT_EQ(cutoff, 1.0) << c.what;
        }
    }
}

// Above the floor, only the tail of a mode of noise: no mode of cells to keep whole, and the
// scan's own choice stands (here none).
TEST(LogCountCutoff, ATailOfNoiseKeepsTheScansChoice) {
    // The floor lies (1.0 - 0.85)/0.25 = 0.6 sd above the noise mean, so about 27% of the 5000
    // values (some 1370) still lie above it. Yet the scan chooses nothing, and
    // select_logCount_cutoff must leave that NaN as it is.
    const std::vector<double> noise = normal_quantiles(5000, 0.85, 0.25);
    std::vector<CutoffCandidate> rows = scan_logCount_cutoffs(noise, Seams{});
    const double scanned = choose_cutoff(rows);
    Seams seams;
    seams.draw = [](plot::Figure, const std::string&) {};
    const double cutoff = select_logCount_cutoff(noise, "run", "out", seams);
    EXPECT_TRUE(std::isnan(scanned));
    EXPECT_TRUE(std::isnan(cutoff));
}

// ---------------------------------------------------------------- first mixture

// Candidates with log counts spread around 1.5 and 3.5, and two rows that are no candidates.
CellTable two_groups() {
    CellTable table;
    std::vector<double> logs;
    std::vector<ClusterCode> calls;
    for (int i = 0; i < 60; ++i) {
        const double low = 1.2 + 0.01 * i, high = 3.2 + 0.01 * i;
        table.add_row("low" + std::to_string(i), static_cast<std::int32_t>(std::pow(10, low)), 0.1f, 100);
        table.add_row("high" + std::to_string(i), static_cast<std::int32_t>(std::pow(10, high)), 0.5f, 4000);
        logs.insert(logs.end(), {low, high});
        calls.insert(calls.end(), {CELL_CLUST, CELL_CLUST});
    }
    table.add_row("out", 40000, 0.5f, 80000);
    logs.push_back(4.6);
    calls.push_back(NONCELL_CLUST);
    table.log_counts = logs;
    table.cellCluster = calls;
    table.cellCluster_gmm1 = std::vector<ClusterCode>(table.size(), CELL_CLUST);  // replaced
    return table;
}

// The low group must come out as no cell and the high group as cell, which the row-by-row check
// expresses as a log count above 2. The out row stays no cell although its log count is the
// highest, and exactly one figure is drawn.
TEST(FirstMixture, CellsLieAboveTheLargestNonCellLogCount) {
    CellTable table = two_groups();
    CapturedFigures figures;
    Seams seams;
    seams.draw = figures.sink();
    perform_GMM1_cellCalling(table, "run", "out", seams);
    const auto& calls = *table.cellCluster_gmm1;
    for (std::size_t row = 0; row + 1 < table.size(); ++row)
        EXPECT_EQ(calls[row], (*table.log_counts)[row] > 2 ? CELL_CLUST : NONCELL_CLUST) << table.labels[row];
    EXPECT_EQ(calls.back(), NONCELL_CLUST);  // no candidate stays no cell
    EXPECT_EQ(figures.names(), (std::vector<std::string>{"run_GMM1_fit.png"}));

    // A candidate exactly at the largest non-cell log count is no cell either.
    (*table.log_counts)[2] = (*table.log_counts)[118];
    perform_GMM1_cellCalling(table, "run", "out", seams);
    EXPECT_EQ((*table.cellCluster_gmm1)[2], NONCELL_CLUST);
}

// Candidates that form one mode of cells (with a few strays below it): two components would split
// the mode, and the lower one would take half the cells away. No candidate of the mode is lost.
TEST(FirstMixture, OneModeOfCandidatesStaysWhole) {
    // The strays come first in logs, so rows from index strays on hold the 2000 cell values. Only
    // those rows are checked; the strays' calls are left free.
    for (const std::size_t strays : {0, 20}) {
        const std::vector<double> cells = normal_quantiles(2000, 2.75, 0.3);
        const std::vector<double> logs = joined(normal_quantiles(strays, 1.3, 0.15), cells);
        CellTable table;
        for (std::size_t i = 0; i < logs.size(); ++i)
            table.add_row("L" + std::to_string(i), static_cast<std::int32_t>(std::pow(10, logs[i])), 0.5f, 100000);
        table.log_counts = logs;
        table.cellCluster = std::vector<ClusterCode>(table.size(), CELL_CLUST);
        Seams seams;
        seams.draw = [](plot::Figure, const std::string&) {};
        perform_GMM1_cellCalling(table, "run", "out", seams);
        for (std::size_t row = strays; row < table.size(); ++row)
            ASSERT_EQ((*table.cellCluster_gmm1)[row], CELL_CLUST) << strays << " strays, log count " << logs[row];
    }
}

TEST(FirstMixture, PlotGridStopsBelowTheRoundedMaximum) {
    std::vector<double> logs;
    for (int i = 0; i <= 142; ++i) logs.push_back(2.04 + 0.01 * i);  // 2.04 .. 3.46
    // Maps the values as a one-column matrix for a one-dimensional fit with the default mixture
    // settings.
    Eigen::MatrixXd X = Eigen::Map<Eigen::VectorXd>(logs.data(), static_cast<Eigen::Index>(logs.size()));
    stats::GaussianMixture gmm1(Seams{}.mixture);
    gmm1.fit(X);
    const plot::Figure figure = plot_GMM1_result(gmm1, logs, "run");
    EXPECT_EQ(figure.width_px(), 2400);
    const plot::Axes& ax = figure.axes[0];
    const auto hist = ax.all<plot::Histogram>();
    ASSERT_EQ(hist.size(), 1u);
    // Bins step 0.1 from the rounded minimum, 2.0. The grid stops at 3.4, below the rounded
    // maximum of 3.5, giving 15 edges and 14 bins, so 3.41 to 3.46 fall outside. The red fit
    // curve, width 3, has one point per bin centre (2.05 to 3.35) and is scaled so its peak equals
    // the tallest bin's count.
    ASSERT_EQ(hist[0]->edges.size(), 15u);
    EXPECT_DOUBLE_EQ(hist[0]->edges.front(), 2.0);
    EXPECT_DOUBLE_EQ(hist[0]->edges.back(), 3.4);
    const auto curve = ax.all<plot::Line>();
    ASSERT_EQ(curve.size(), 1u);
    ASSERT_EQ(curve[0]->x.size(), 14u);
    EXPECT_DOUBLE_EQ(curve[0]->x.front(), 2.05);
    EXPECT_DOUBLE_EQ(curve[0]->x.back(), 3.35);
    EXPECT_EQ(curve[0]->color, "red");
    EXPECT_EQ(curve[0]->width, 3);
    const auto counts = plot::histogram_counts(logs, hist[0]->edges);
    EXPECT_DOUBLE_EQ(*std::max_element(curve[0]->y.begin(), curve[0]->y.end()),
                     static_cast<double>(*std::max_element(counts.begin(), counts.end())));
    EXPECT_EQ(ax.title, "run");
    EXPECT_EQ(ax.xlabel.text, "Log Counts (Tn5 cutsites in peaks)");

    // Rounded ends closer than one step: one bin over the values, no curve.
    const std::vector<double> narrow = {2.0, 2.02, 2.04};
    // Both ends of 2.0 .. 2.04 round to 2.0, so the single bin runs from the smallest value to the
    // largest.
    const plot::Figure small = plot_GMM1_result(gmm1, narrow, "run");
    ASSERT_EQ(small.axes[0].all<plot::Histogram>().size(), 1u);
    EXPECT_EQ(small.axes[0].all<plot::Histogram>()[0]->edges, (std::vector<double>{2.0, 2.04}));
    EXPECT_TRUE(small.axes[0].all<plot::Line>().empty());
}

// ---------------------------------------------------------------- second mixture

TEST(SecondMixture, CirclesOverlapUntilTheyAreTwoTauApart) {
    // Unit covariances make both shapes circles, with the boundary where the means are 1.645 +
    // 1.645 = 3.29 apart. So 3.0 and just under 3.29 overlap, 3.5 does not, and coinciding means
    // (distance 0) overlap.
    const std::vector<Eigen::MatrixXd> identity = {Eigen::MatrixXd::Identity(2, 2), Eigen::MatrixXd::Identity(2, 2)};
    const struct {
        double distance;
        bool overlap;
    } cases[] = {{3.0, true}, {3.5, false}, {3.29 - 1e-9, true}, {0.0, true}};
    for (const auto& c : cases) {
        Eigen::MatrixXd means(2, 2);
        means << 1.0, 0.2, 1.0 + c.distance, 0.2;
        EXPECT_EQ(ellipsoid_intersection_test(means, identity), c.overlap) << c.distance;
    }
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(2), v = Eigen::VectorXd::Constant(2, 4.5);
    // With a first argument of 0.5 and a unit second vector, both expected values equal 1 - 0.25 ·
    // v / 1.645². v = 9 (3.0 squared) gives 1 - 2.25/2.706 ≈ 0.1685, and v = 12.25 (3.5 squared)
    // gives about -0.1317, so the sign follows the overlap cases above. With a first argument of 0
    // or 1 the value is 1 whatever the rest.
    EXPECT_NEAR(K_function(0.5, ones, (Eigen::VectorXd(2) << 9, 0).finished(), 1.645), 0.1685, 1e-4);
    EXPECT_NEAR(K_function(0.5, ones, (Eigen::VectorXd(2) << 12.25, 0).finished(), 1.645), -0.1317, 1e-4);
    EXPECT_EQ(K_function(0, (Eigen::VectorXd(2) << 0.3, 7).finished(), v, 2), 1);
    EXPECT_EQ(K_function(1, (Eigen::VectorXd(2) << 0.3, 7).finished(), v, 2), 1);
}

// Fits an n-by-2 data set with the default mixture settings, changing only the component count.
stats::GaussianMixture fitted(const std::vector<std::pair<double, double>>& points, int components) {
    Eigen::MatrixXd X(static_cast<Eigen::Index>(points.size()), 2);
    for (std::size_t i = 0; i < points.size(); ++i)
        X.row(static_cast<Eigen::Index>(i)) << points[i].first, points[i].second;
    stats::MixtureSettings settings = Seams{}.mixture;
    settings.n_components = components;
    stats::GaussianMixture model(settings);
    model.fit(X);
    return model;
}

TEST(SecondMixture, EllipsesFollowTheCovariance) {
    // Points along a rising diagonal, and an axis-parallel cloud wider in x than in y.
    std::vector<std::pair<double, double>> rising, wide;
    // The rising points spread along y = x in steps of 0.1, with a small spread across that line.
    // The wide points spread 2 each way in x against 0.1 in y.
    for (int i = -20; i <= 20; ++i)
        for (int j = -2; j <= 2; ++j) {
            rising.push_back({i * 0.1 + j * 0.02, i * 0.1 - j * 0.02});
            wide.push_back({i * 0.1, j * 0.05});
        }
    plot::Axes ax;
    make_ellipses(fitted(rising, 1), ax);
    ASSERT_EQ(ax.all<plot::Ellipse>().size(), 1u);
    const plot::Ellipse& tilted = *ax.all<plot::Ellipse>()[0];
    EXPECT_EQ(tilted.color, "navy");
    EXPECT_LE(tilted.width, tilted.height);
    // The long axis (the height, at angle + 90 degrees) rises with the points.
    const double a = tilted.angle_deg * M_PI / 180;
    EXPECT_GT(-std::sin(a) * std::cos(a), 0.0);
    EXPECT_EQ(ax.aspect, 1.0);

    plot::Axes flat;
    const stats::GaussianMixture wide_fit = fitted(wide, 1);
    make_ellipses(wide_fit, flat);
    const plot::Ellipse& e = *flat.all<plot::Ellipse>()[0];
    const double b = e.angle_deg * M_PI / 180;
    // Width and height are full axis lengths of 2 · 1.645 standard deviations. The horizontal
    // extent at angle b is hypot(width cos b, height sin b) and must match the x spread. The width
    // matching the y spread shows that the width axis is the vertical one here.
    const double horizontal = std::hypot(e.width * std::cos(b), e.height * std::sin(b));
    EXPECT_NEAR(horizontal, 2 * 1.645 * std::sqrt(wide_fit.covariances()[0](0, 0)), 1e-9);
    EXPECT_NEAR(e.width, 2 * 1.645 * std::sqrt(wide_fit.covariances()[0](1, 1)), 1e-9);

    plot::Axes two;
    make_ellipses(fitted(wide, 2), two);
    ASSERT_EQ(two.all<plot::Ellipse>().size(), 2u);
    // With two components the second ellipse is turquoise, after the navy first.
    EXPECT_EQ(two.all<plot::Ellipse>()[1]->color, "turquoise");
}

// With the first mixture's calls set to the candidates, the second mixture must find its two
// components apart (overlap false), keep the high group, drop the low one, return the same table
// and draw both figures. The result plot carries two ellipses and two mean lines, and its aspect
// equals the data's x range over its y range.
TEST(SecondMixture, ApartComponentsTakeAwayTheLowerOnesCells) {
    CellTable table = two_groups();
    table.cellCluster_gmm1 = table.cellCluster;
    CapturedFigures figures;
    Seams seams;
    seams.draw = figures.sink();
    const auto [result, overlap] = perform_GMM2_cellCalling(table, "run", "out", seams);
    EXPECT_EQ(result, &table);
    EXPECT_FALSE(overlap);
    ASSERT_TRUE(table.cellCluster_gmm2);
    for (std::size_t row = 0; row + 1 < table.size(); ++row)
        EXPECT_EQ((*table.cellCluster_gmm2)[row], (*table.log_counts)[row] > 2 ? CELL_CLUST : NONCELL_CLUST);
    EXPECT_EQ(figures.names(), (std::vector<std::string>{"run_GMM2_fit.png", "run_GMM2_result.png"}));
    const plot::Axes& ax = figures.by_name["run_GMM2_result.png"].axes[0];
    EXPECT_EQ(ax.legend_title, "cellCluster_gmm2");
    EXPECT_EQ(ax.ylabel.text, "fraction_transposase_sites_in_peaks");
    EXPECT_EQ(ax.all<plot::Ellipse>().size(), 2u);
    EXPECT_EQ(ax.all<plot::Line>().size(), 2u);  // the two means
    const plot::DataLimits limits = plot::automatic_limits(ax);
    EXPECT_DOUBLE_EQ(*ax.aspect, (limits.x1 - limits.x0) / (limits.y1 - limits.y0));

    // A single first-mixture cell: nothing to separate, its call stands and nothing is drawn.
    CellTable one = two_groups();
    // Only row 1 (high row 0) is a first-mixture cell. The stage reports overlap, leaves
    // cellCluster_gmm2 unset and draws nothing.
    one.cellCluster_gmm1 = std::vector<ClusterCode>(one.size(), NONCELL_CLUST);
    (*one.cellCluster_gmm1)[1] = CELL_CLUST;
    CapturedFigures none;
    seams.draw = none.sink();
    EXPECT_TRUE(perform_GMM2_cellCalling(one, "run", "out", seams).second);
    EXPECT_FALSE(one.cellCluster_gmm2);
    EXPECT_TRUE(none.names().empty());
}

// ---------------------------------------------------------------- refit

struct FakeLabelhaze {
    // Stands in for labelhaze: counts its calls, keeps the scores and options it got, requires
    // mode 0 and returns the preset count. Tests install it through std::ref, so the fields read
    // afterwards belong to this object.
    long count = 0;
    int calls = 0;
    std::vector<double> scores;
    labelhaze::Options options;
    long operator()(const std::vector<double>& s, const std::string&, int mode, const labelhaze::Options& o) {
        EXPECT_EQ(mode, 0);
        ++calls, scores = s, options = o;
        return count;
    }
};

CellTable refit_table() {
    // The loop stops before the last row, so out keeps NONCELL_CLUST. The low rows below index 6
    // are rows 0, 2 and 4. The second mixture's calls are set equal to the first's.
    CellTable table = two_groups();
    table.cellCluster_gmm1 = table.cellCluster;
    // The first mixture called the upper group, and three rows of the lower one.
    for (std::size_t row = 0; row + 1 < table.size(); ++row)
        (*table.cellCluster_gmm1)[row] = (*table.log_counts)[row] > 2 || row < 6 ? CELL_CLUST : NONCELL_CLUST;
    table.cellCluster_gmm2 = table.cellCluster_gmm1;
    return table;
}

TEST(Refit, CutoffFromTheCountOfLabelhaze) {
    const std::size_t candidates = 120;
    // Tries counts of 0, 5 and 125 (more than the 120 candidates). Each must bring exactly one
    // labelhaze call with the expected count "77", plotting on, JSON and CSV output off, and the
    // out folder. The 120 scores arrive in descending order and end at 1.0.
    for (long count : {0L, 5L, static_cast<long>(candidates) + 5}) {
        CellTable table = refit_table();
        FakeLabelhaze fake;
        fake.count = count;
        CapturedFigures figures;
        Seams seams;
        seams.draw = figures.sink();
        seams.labelhaze = std::ref(fake);
        perform_refit_cellCalling(table, std::string("77"), true, "run", "out", seams);
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(fake.options.expected_cell_count, std::optional<std::string>("77"));
        EXPECT_TRUE(fake.options.do_plot && fake.options.no_json_csv_output);
        EXPECT_EQ(fake.options.outdir, "out");
        ASSERT_EQ(fake.scores.size(), candidates);
        EXPECT_TRUE(std::is_sorted(fake.scores.rbegin(), fake.scores.rend()));
        EXPECT_NEAR(fake.scores.back(), 1.0, 1e-9);

        // The cutoff is read from the histogram's vertical line. With count 0 the cutoff is 0, and
        // the included rows are those whose log odds are at or above 0. With 5, exactly 5 rows are
        // included. Above the candidate count every candidate is included, and refit equals the
        // first mixture's calls.
        const auto included = std::count(table.I_include->begin(), table.I_include->end(), true);
        const plot::Axes& hist = figures.by_name["run_hist_log_odds_ratio.png"].axes[0];
        const double cutoff = hist.all<plot::VLine>()[0]->x;
        const std::vector<double>& log_odds = hist.all<plot::Histogram>()[0]->values;
        ASSERT_EQ(log_odds.size(), candidates);
        if (count == 0) {
            EXPECT_EQ(cutoff, 0.0);
            EXPECT_EQ(included, std::count_if(log_odds.begin(), log_odds.end(), [](double v) { return v >= 0; }));
        } else if (count == 5) {
            EXPECT_EQ(included, 5);
        } else {
            EXPECT_EQ(included, static_cast<long>(candidates));
            EXPECT_EQ(table.cellCluster_refit, table.cellCluster_gmm1);  // nothing removed
        }
        EXPECT_FALSE(table.I_include->back());  // no candidate
        // Every refit cell must be both a first-mixture cell and included, and the refit title
        // carries the putative-cell count.
        for (std::size_t row = 0; row < table.size(); ++row)
            if ((*table.cellCluster_refit)[row] == CELL_CLUST) {
                EXPECT_TRUE((*table.cellCluster_gmm1)[row] == CELL_CLUST && (*table.I_include)[row]);
            }
        const plot::Axes& refit = figures.by_name["run_Refit.png"].axes[0];
        EXPECT_EQ(refit.title,
                  "run (" + std::to_string(get_number_putative_cell(*table.cellCluster_refit)) + " putative cells)");
        EXPECT_EQ(refit.all<plot::Ellipse>().size(), 2u);
    }
}

TEST(Refit, AddsOnlyWhenTheSecondMixtureCallIsUsed) {
    CellTable table = refit_table();
    FakeLabelhaze fake;
    fake.count = 1000;
    CapturedFigures figures;
    Seams seams;
    seams.draw = figures.sink();
    seams.labelhaze = std::ref(fake);
    // With the flag false and a count above every candidate, the refit calls must equal
    // cellCluster row for row: every candidate a cell and out not.
    perform_refit_cellCalling(table, std::nullopt, false, "run", "out", seams);
    for (std::size_t row = 0; row < table.size(); ++row)
        EXPECT_EQ((*table.cellCluster_refit)[row], (*table.cellCluster)[row]) << table.labels[row];
}

TEST(Refit, AnEmptySideKeepsTheChosenCall) {
    CellTable table = refit_table();
    table.cellCluster_gmm1 = table.cellCluster;  // every candidate called a cell
    FakeLabelhaze fake;
    CapturedFigures figures;
    Seams seams;
    seams.draw = figures.sink();
    seams.labelhaze = std::ref(fake);
    // When the first mixture called every candidate a cell, there is no non-cell side. labelhaze
    // is never called, nothing is drawn, the refit equals the first mixture, and I_include marks
    // exactly the first-mixture cells.
    perform_refit_cellCalling(table, std::nullopt, true, "run", "out", seams);
    EXPECT_EQ(fake.calls, 0);
    EXPECT_TRUE(figures.names().empty());
    EXPECT_EQ(table.cellCluster_refit, table.cellCluster_gmm1);
    for (std::size_t row = 0; row < table.size(); ++row)
        EXPECT_EQ((*table.I_include)[row], (*table.cellCluster_gmm1)[row] == CELL_CLUST);
}

}  // namespace
