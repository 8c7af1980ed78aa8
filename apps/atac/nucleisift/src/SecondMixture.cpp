/*
 * Tests whether the first mixture's cells hide two groups. A two-component Gaussian mixture is
 * fitted to the log count and FRiP of the rows cellCluster_gmm1 calls CELL_CLUST, and the function
 * checks whether the components' tau-scaled ellipsoids meet. Overlap, or fewer than two such rows,
 * keeps the first call and returns true. Separation relabels the rows of the component with the
 * lower mean log count as NONCELL_CLUST in cellCluster_gmm2 and returns false.
 * perform_refit_cellCalling takes that flag as its I_overlap argument. The plotting helpers here
 * draw the plane, the clusters, the ellipses and the means for both stages.
 */
#include <cmath>

#include "Internal.h"
#include "stats/LinearAlgebra.h"
#include "stats/Minimize.h"

namespace nucleisift {

// K(0) and K(1) are always 1, since s(1 - s) vanishes there. In one dimension with lambda 1, v² 4
// and tau 1, K(0.5) = 1 - 4·0.25 = 0.
double K_function(double s, const Eigen::VectorXd& lambdas, const Eigen::VectorXd& v_squared, double tau) {
    const double inverse_tau_squared = 1.0 / (tau * tau);
    double sum = 0;
    for (Eigen::Index j = 0; j < lambdas.size(); ++j) sum += v_squared(j) * (s * (1 - s)) / (1 + s * (lambdas(j) - 1));
    return 1 - inverse_tau_squared * sum;
}

bool ellipsoid_intersection_test(const Eigen::MatrixXd& means, const std::vector<Eigen::MatrixXd>& covariances,
                                 double tau) {
    const Eigen::VectorXd difference = (means.row(0) - means.row(1)).transpose();
    // Exact zero only; an exact match means the same centre.
    if (difference.isZero(0)) return true;  // coincident means: the ellipsoids share their centre
    // The generalized eigenpairs of the first covariance against the second; v_squared holds the
    // squared projections of the mean difference onto their eigenvectors.
    const stats::EigenPairs pairs = stats::generalized_symmetric_eigen(covariances[0], covariances[1]);
    const Eigen::VectorXd v_squared = (pairs.vectors.transpose() * difference).array().square();
    const auto K = [&](double s) { return K_function(s, pairs.values, v_squared, tau); };
    // Since both ends equal 1, this asks whether K(0.5) < 1. If not, or if K(0.5) is NaN, no valid
    // bracket exists and K(0.5) alone decides. Otherwise Brent's method is bracketed by (0, 0.5,
    // 1), and a non-negative minimum counts as overlap.
    if (!(K(0.5) < std::min(K(0.0), K(1.0)))) return K(0.5) >= 0;
    return stats::minimize_brent(K, 0.0, 0.5, 1.0).fun >= 0;
}

std::pair<CellTable*, bool> perform_GMM2_cellCalling(CellTable& table, const std::string& run_base_name,
                                                     const std::string& outdir, const Seams& seams) {
    const std::vector<ClusterCode>& gmm1_call = table.cellCluster_gmm1.value();
    const std::vector<double>& log_counts = table.log_counts.value();
    const std::vector<float>& frip = table.fraction_transposase_sites_in_peaks;
    std::vector<std::size_t> rows;
    for (std::size_t row = 0; row < table.size(); ++row)
        if (gmm1_call[row] == CELL_CLUST) rows.push_back(row);
    // A single first-mixture cell leaves nothing to separate: its call stands.
    if (rows.size() < 2) return {&table, true};

    Eigen::MatrixXd X(static_cast<Eigen::Index>(rows.size()), 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        X(static_cast<Eigen::Index>(i), 0) = log_counts[rows[i]];
        X(static_cast<Eigen::Index>(i), 1) = frip[rows[i]];
    }
    stats::GaussianMixture gmm2 = detail::make_mixture(seams, 2);
    bool warned = false;
    const std::vector<int> labels = detail::fit_mixture(gmm2, X, {}, "second mixture", warned);
    // The test is called with its default tau.
    const bool I_overlap = ellipsoid_intersection_test(gmm2.means(), gmm2.covariances());
    plot::emit_figure(seams.draw, plot_GMM2(gmm2, log_counts, frip, gmm1_call, "cellCluster_gmm1", run_base_name),
                      detail::join_path(outdir, run_base_name + "_GMM2_fit.png"));
    if (I_overlap) return {&table, true};

    // The non-cell component is the one whose mean log count is lower; equal means pick component
    // 0.
    const int non_cell_component = gmm2.means()(0, 0) > gmm2.means()(1, 0) ? 1 : 0;
    // Rows outside the fitted set keep their first-mixture call, so only first-mixture cells can
    // change.
    std::vector<ClusterCode> gmm2_call = gmm1_call;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (labels[i] == non_cell_component) gmm2_call[rows[i]] = NONCELL_CLUST;
    table.cellCluster_gmm2 = std::move(gmm2_call);
    plot::emit_figure(seams.draw,
                      plot_GMM2(gmm2, log_counts, frip, *table.cellCluster_gmm2, "cellCluster_gmm2", run_base_name),
                      detail::join_path(outdir, run_base_name + "_GMM2_result.png"));
    return {&table, false};
}

void make_ellipses(const stats::GaussianMixture& gmm, plot::Axes& ax, double nstd) {
    static const char* const colors[] = {"navy", "turquoise"};
    // Only one or two components are drawn: a single-component model draws its one ellipse, and
    // any larger model draws its first two.
    const int drawn = gmm.means().rows() == 1 ? 1 : 2;
    for (int n = 0; n < drawn; ++n) {
        const Eigen::Matrix2d M = gmm.covariances()[static_cast<std::size_t>(n)].topLeftCorner(2, 2);
        const stats::EigenPairs pairs = stats::symmetric_eigen(M);
        // W with the eigenvector of the smaller eigenvalue as its first column and, to keep W
        // symmetric, as its first row: the ellipse's first axis follows that eigenvector.
        const Eigen::Vector2d u = pairs.vectors.col(0).normalized();
        const double angle = 180.0 * std::atan2(u(1), u(0)) / M_PI;
        // Each axis is 2·nstd standard deviations along its eigenvector: an eigenvalue of 0.04
        // with nstd 2 gives 0.8.
        const double width = 2.0 * nstd * std::sqrt(pairs.values(0));
        const double height = 2.0 * nstd * std::sqrt(pairs.values(1));
        ax.ellipse(gmm.means()(n, 0), gmm.means()(n, 1), width, height, 180.0 + angle, colors[n], 0.5);
        // finish_plane_axes runs after this in both plots that call it and replaces this aspect.
        ax.aspect = 1.0;
    }
}

namespace detail {

// Points of a plane plot coloured by their cluster code, legend outside on the right.
void scatter_by_cluster(plot::Axes& ax, const std::vector<double>& log_counts, const std::vector<float>& frip,
                        const std::vector<ClusterCode>& clusters, const std::string& cluster_column) {
    // Non-cells are added before cells, each in its own colour and labelled by its code; a code
    // with no rows adds no series.
    for (ClusterCode code : {NONCELL_CLUST, CELL_CLUST}) {
        std::vector<double> x, y;
        for (std::size_t row = 0; row < clusters.size(); ++row)
            if (clusters[row] == code) x.push_back(log_counts[row]), y.push_back(frip[row]);
        if (x.empty()) continue;
        ax.scatter(std::move(x), std::move(y), code == CELL_CLUST ? "darkorange" : "steelblue", 0.3, 10).label =
            std::to_string(code);
    }
    ax.legend = plot::LegendPlace::OutsideRight;
    ax.legend_title = cluster_column;
    ax.ylabel = {"fraction_transposase_sites_in_peaks"};
}

void mark_mean(plot::Axes& ax, const stats::GaussianMixture& gmm, int component) {
    // A single point, styled as a large red marker with a black edge.
    plot::Line& mean = ax.plot({gmm.means()(component, 0)}, {gmm.means()(component, 1)}, "red", 0);
    mean.marker = plot::Marker::Circle;
    mean.marker_size = 10;
    mean.marker_face = "red";
    mean.marker_edge = "black";
}

// The aspect that makes the automatic limits fill a square of data units.
void finish_plane_axes(plot::Axes& ax, const std::string& title) {
    ax.title = title;
    ax.tick_label_size = 10;
    const plot::DataLimits limits = plot::automatic_limits(ax);
    // The x span over the y span: x from 0 to 4 and y from 0 to 0.8 give an aspect of 5.
    ax.aspect = (limits.x1 - limits.x0) / (limits.y1 - limits.y0);
    ax.xlabel = {LOG_COUNT_LABEL};
}

}  // namespace detail

plot::Figure plot_GMM2(const stats::GaussianMixture& gmm2, const std::vector<double>& log_counts,
                       const std::vector<float>& frip, const std::vector<ClusterCode>& clusters,
                       const std::string& cluster_column, const std::string& title) {
    plot::Figure figure(8, 6, 300);
    plot::Axes& ax = figure.axes[figure.add_axes()];
    detail::scatter_by_cluster(ax, log_counts, frip, clusters, cluster_column);
    make_ellipses(gmm2, ax);
    detail::mark_mean(ax, gmm2, 0);
    detail::mark_mean(ax, gmm2, 1);
    detail::finish_plane_axes(ax, title);
    return figure;
}

}  // namespace nucleisift
