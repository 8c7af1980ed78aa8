/*
 * Splits the rows currently in CELL_CLUST into cells and non-cells by log count with a
 * two-component Gaussian mixture. The mixture is fitted on the distinct values, weighted by how
 * often each occurs. The result goes into a new column, cellCluster_gmm1, and the fit is drawn as
 * a PNG through the draw seam. plot_GMM1_result rebuilds the mixture density from the fitted
 * weights, means and variances and scales it onto a histogram of the same values.
 */
#include <algorithm>
#include <cmath>

#include "Internal.h"
#include "stats/ArrayRules.h"

namespace nucleisift {

namespace {

// Normal probability density. A zero sd divides by zero and yields inf or NaN, which the scaling
// in plot_GMM1_result then screens out.
double normal_density(double x, double mean, double sd) {
    const double z = (x - mean) / sd;
    return std::exp(-0.5 * z * z) / (sd * std::sqrt(2 * M_PI));
}

}  // namespace

CellTable& perform_GMM1_cellCalling(CellTable& table, const std::string& run_base_name, const std::string& outdir,
                                    const Seams& seams) {
    const std::vector<ClusterCode>& cellCluster = table.cellCluster.value();
    const std::vector<double>& log_counts = table.log_counts.value();
    std::vector<double> selected;
    for (std::size_t row = 0; row < table.size(); ++row)
        if (cellCluster[row] == CELL_CLUST) selected.push_back(log_counts[row]);

    // Rows with equal log counts fall into one component: the fit runs on the distinct values.
    const detail::DistinctValues distinct = detail::distinct_values(selected);
    const Eigen::MatrixXd X =
        Eigen::Map<const Eigen::VectorXd>(distinct.values.data(), static_cast<Eigen::Index>(distinct.values.size()));
    stats::GaussianMixture gmm1 = detail::make_mixture(seams, 2);
    // A single flag is shared by the fit and by mode_shape's one-component fit, so a run warns
    // about non-convergence at most once for this stage.
    bool warned = false;
    const std::vector<int> labels = detail::fit_mixture(gmm1, X, distinct.counts, "first mixture", warned);

    // When the candidates form one whole mode, a split of it into two components is no boundary:
    // no candidate is a non-cell here. Otherwise the cell component is the one with the higher
    // upper bound.
    double max_logCount_nonCell = std::nan("");
    if (detail::mode_shape(gmm1, X, distinct.counts, seams, "first mixture", warned) !=
        detail::ModeShape::OneWholeMode) {
        // distinct.values is ascending, so the last value labelled with the lower component is its
        // largest. Example: values 1.0, 1.5, 2.0, 3.0 with labels 0, 0, 1, 1 and lower = 0 give
        // 1.5.
        const int non_cell_component = detail::component_intervals(gmm1).lower;
        for (std::size_t i = 0; i < distinct.values.size(); ++i)
            if (labels[i] == non_cell_component) max_logCount_nonCell = distinct.values[i];
    }

    std::vector<ClusterCode> gmm1_call = cellCluster;
    // The cutoff is applied to every row, not only the CELL_CLUST rows the fit used. Rows with NaN
    // log counts never compare true and keep their code.
    for (std::size_t row = 0; row < table.size(); ++row)
        if (log_counts[row] <= max_logCount_nonCell) gmm1_call[row] = NONCELL_CLUST;
    table.cellCluster_gmm1 = std::move(gmm1_call);

    // The histogram is drawn from all selected values, duplicates included, while the curve comes
    // from the weighted fit.
    plot::emit_figure(seams.draw, plot_GMM1_result(gmm1, selected, run_base_name),
                      detail::join_path(outdir, run_base_name + "_GMM1_fit.png"));
    return table;
}

plot::Figure plot_GMM1_result(const stats::GaussianMixture& gmm1, const std::vector<double>& log_counts,
                              const std::string& run_base_name) {
    plot::Figure figure(8, 6, 300);
    plot::Axes& ax = figure.axes[figure.add_axes()];
    const auto [lo, hi] = std::minmax_element(log_counts.begin(), log_counts.end());
    // Bin edges are spaced 0.1 apart, from the smallest to the largest value, each rounded to one
    // decimal. An empty input gives no edges.
    const std::vector<double> grid =
        log_counts.empty() ? std::vector<double>{}
                           : stats::arange(stats::round_decimals(*lo, 1), stats::round_decimals(*hi, 1), 0.1);

    std::vector<double> midpoints, pdf;
    for (std::size_t j = 0; j + 1 < grid.size(); ++j) {
        // Density is taken at each bin's midpoint, rounded to two decimals, as the weight-summed
        // normal densities of both components.
        const double x = stats::round_decimals((grid[j] + grid[j + 1]) / 2, 2);
        double y = 0;
        for (int k = 0; k < 2; ++k)
            y += gmm1.weights()(k) * normal_density(x, gmm1.means()(k, 0),
                                                    std::sqrt(gmm1.covariances()[static_cast<std::size_t>(k)](0, 0)));
        midpoints.push_back(x);
        pdf.push_back(y);
    }
    // With fewer than two edges there is no bin to hold the curve. One bin then spans the values,
    // or [0, 1] when there are none.
    if (grid.size() < 2) {
        // Too narrow a range for the grid: one bin over the values, no curve.
        const double a = log_counts.empty() ? 0 : *lo, b = log_counts.empty() ? 1 : *hi;
        ax.hist_edges(log_counts, {a, b});
    } else {
        ax.hist_edges(log_counts, grid);
        const std::vector<long> counts = plot::histogram_counts(log_counts, grid);
        const double max_hist_counts = static_cast<double>(*std::max_element(counts.begin(), counts.end()));
        // The curve is scaled so that its peak matches the tallest bar. A zero or NaN density peak
        // makes the scaler infinite or NaN, and the curve is then left out.
        const double scaler = max_hist_counts / *std::max_element(pdf.begin(), pdf.end());
        if (std::isfinite(scaler)) {
            for (double& y : pdf) y *= scaler;
            ax.plot(midpoints, pdf, "red", 3);
        }
    }
    ax.tick_label_size = 10;
    ax.title = run_base_name;
    ax.xlabel = {detail::LOG_COUNT_LABEL};
    ax.ylabel = {"Count"};
    return figure;
}

}  // namespace nucleisift
