/*
 * Re-calls cells among the rows that cellCluster marks CELL_CLUST, weighing each row by how well
 * it fits the chosen call's cells against its non-cells in the plane of log count and FRiP. One
 * single-component Gaussian is fitted to each group, and every candidate row is scored by the
 * difference of its two log-likelihoods. The scores, shifted positive and sorted, go to
 * seams.labelhaze, and its count k sets the cutoff at the k-th largest score. The chosen call is
 * then adjusted in one direction only, and the result is written to table.I_include and
 * table.cellCluster_refit.
 */
#include <algorithm>
#include <cmath>
#include <functional>

#include "Internal.h"

namespace nucleisift {

namespace {

// Row i of the n×2 result is rows[i]: column 0 is its log count and column 1 its FRiP, so results
// computed on it line up with the order of `rows`; table.log_counts must already hold a value.
Eigen::MatrixXd plane_points(const CellTable& table, const std::vector<std::size_t>& rows) {
    Eigen::MatrixXd X(static_cast<Eigen::Index>(rows.size()), 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        X(static_cast<Eigen::Index>(i), 0) = (*table.log_counts)[rows[i]];
        X(static_cast<Eigen::Index>(i), 1) = table.fraction_transposase_sites_in_peaks[rows[i]];
    }
    return X;
}

// The k-th largest score (k from 1, at most the number of scores).
double kth_largest(std::vector<double> scores, std::size_t k) {
    // k is clamped to the size, but it must still be at least 1 and the scores non-empty, because
    // k - 1 indexes the vector; with {3, 1, 2} and k = 2, nth_element under greater<> puts 2 at
    // index 1.
    k = std::min(k, scores.size());
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(k - 1), scores.end(),
                     std::greater<double>());
    return scores[k - 1];
}

}  // namespace

CellTable& perform_refit_cellCalling(CellTable& table, const std::optional<std::string>& expected_cell_count,
                                     bool I_overlap, const std::string& run_base_name, const std::string& outdir,
                                     const Seams& seams) {
    // With overlapping second-mixture components the first mixture's call is the one refined;
    // otherwise the second mixture's call is, so that optional must already be set.
    const std::vector<ClusterCode>& chosen =
        I_overlap ? table.cellCluster_gmm1.value() : table.cellCluster_gmm2.value();
    const std::vector<ClusterCode>& candidates = table.cellCluster.value();
    std::vector<std::size_t> refit_set, refit_cells, refit_non_cells;
    // refit_set keeps table order, and refit_cells and refit_non_cells partition it by the chosen
    // call.
    for (std::size_t row = 0; row < table.size(); ++row) {
        if (candidates[row] != CELL_CLUST) continue;
        refit_set.push_back(row);
        (chosen[row] == CELL_CLUST ? refit_cells : refit_non_cells).push_back(row);
    }

    // Rows outside refit_set keep false, which matters for the promotion and demotion loop below.
    std::vector<bool> I_include(table.size(), false);
    if (refit_cells.empty() || refit_non_cells.empty()) {
        // Nothing to contrast the called cells with (or no called cell): the chosen call stands.
        for (std::size_t row : refit_set) I_include[row] = chosen[row] == CELL_CLUST;
        table.I_include = std::move(I_include);
        table.cellCluster_refit = chosen;
        return table;
    }

    bool warned = false;
    // Both models are fitted unweighted, each on one group only, and both then score every row of
    // refit_set.
    stats::GaussianMixture refit_1 = detail::make_mixture(seams, 1);
    detail::fit_mixture(refit_1, plane_points(table, refit_cells), {}, "refit", warned);
    stats::GaussianMixture refit_2 = detail::make_mixture(seams, 1);
    detail::fit_mixture(refit_2, plane_points(table, refit_non_cells), {}, "refit", warned);
    const Eigen::MatrixXd X = plane_points(table, refit_set);
    const Eigen::VectorXd log_ll_1 = refit_1.score_samples(X), log_ll_2 = refit_2.score_samples(X);
    std::vector<double> log_odds_ratio(refit_set.size());
    for (std::size_t i = 0; i < refit_set.size(); ++i)
        log_odds_ratio[i] = log_ll_1(static_cast<Eigen::Index>(i)) - log_ll_2(static_cast<Eigen::Index>(i));

    // Shifting by the minimum minus one makes every shifted value at least 1: ratios {-4, 2, 7}
    // give a shift of -5 and values {1, 7, 12}.
    const double shift_parameter = *std::min_element(log_odds_ratio.begin(), log_odds_ratio.end()) - 1;
    std::vector<double> shifted;
    shifted.reserve(log_odds_ratio.size());
    for (double v : log_odds_ratio) shifted.push_back(v - shift_parameter);
    std::sort(shifted.begin(), shifted.end(), std::greater<double>());
    labelhaze::Options options;
    options.outdir = outdir;
    options.do_plot = true;
    options.reads_per_cell_minimum = 0;
    options.expected_cell_count = expected_cell_count;
    options.no_json_csv_output = true;
    options.draw = seams.draw;
    // The shifted ratios reach labelhaze in descending order, and it returns how many rows count
    // as putative cells.
    const long putative_cell_num = seams.labelhaze(shifted, run_base_name, 0, options);
    // Because the shift keeps order, the k-th largest raw ratio bounds the same top k rows; ties
    // at the cutoff can include more than k. A count of zero or less leaves a cutoff of 0, which
    // keeps the rows whose cell model fits at least as well.
    const double cutoff =
        putative_cell_num <= 0 ? 0.0 : kth_largest(log_odds_ratio, static_cast<std::size_t>(putative_cell_num));
    plot::emit_figure(seams.draw, plot_hist_log_odds_ratio(log_odds_ratio, cutoff, run_base_name),
                      detail::join_path(outdir, run_base_name + "_hist_log_odds_ratio.png"));

    for (std::size_t i = 0; i < refit_set.size(); ++i) I_include[refit_set[i]] = log_odds_ratio[i] >= cutoff;
    std::vector<ClusterCode> refit_call = chosen;
    // With I_overlap, rows are only demoted, including any chosen cell outside refit_set;
    // otherwise included non-cells are only promoted.
    for (std::size_t row = 0; row < table.size(); ++row) {
        if (I_overlap && chosen[row] == CELL_CLUST && !I_include[row]) refit_call[row] = NONCELL_CLUST;
        if (!I_overlap && chosen[row] == NONCELL_CLUST && I_include[row]) refit_call[row] = CELL_CLUST;
    }
    table.I_include = std::move(I_include);
    table.cellCluster_refit = std::move(refit_call);
    plot::emit_figure(seams.draw, plot_Refit_result(table, refit_1, refit_2, run_base_name),
                      detail::join_path(outdir, run_base_name + "_Refit.png"));
    return table;
}

// Needs cellCluster_refit set, and titles the plot with its CELL_CLUST count; ellipses and
// component 0's mean are drawn for both single-component models.
plot::Figure plot_Refit_result(const CellTable& table, const stats::GaussianMixture& refit_1,
                               const stats::GaussianMixture& refit_2, const std::string& run_base_name) {
    const std::vector<ClusterCode>& calls = table.cellCluster_refit.value();
    const long numPutativeCell = get_number_putative_cell(calls);
    plot::Figure figure(8, 6, 300);
    plot::Axes& ax = figure.axes[figure.add_axes()];
    detail::scatter_by_cluster(ax, table.log_counts.value(), table.fraction_transposase_sites_in_peaks, calls,
                               "cellCluster_refit");
    make_ellipses(refit_1, ax);
    make_ellipses(refit_2, ax);
    detail::mark_mean(ax, refit_1, 0);
    detail::mark_mean(ax, refit_2, 0);
    detail::finish_plane_axes(ax, run_base_name + " (" + std::to_string(numPutativeCell) + " putative cells)");
    return figure;
}

plot::Figure plot_hist_log_odds_ratio(const std::vector<double>& log_odds_ratio, double log_odds_ratio_cutoff,
                                      const std::string& run_base_name) {
    plot::Figure figure(8, 6, 300);
    plot::Axes& ax = figure.axes[figure.add_axes()];
    // Ten bins, with the cutoff used above drawn in red.
    ax.hist(log_odds_ratio, 10);
    ax.axvline(log_odds_ratio_cutoff, "red");
    ax.tick_label_size = 10;
    ax.title = run_base_name;
    ax.xlabel = {"log odds ratio"};
    ax.ylabel = {"Count"};
    return figure;
}

}  // namespace nucleisift
