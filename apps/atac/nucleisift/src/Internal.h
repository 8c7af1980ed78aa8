#pragma once

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "nucleisift/Nucleisift.h"
#include "stats/GaussianMixture.h"

// Helpers shared by the stages of the module.
namespace nucleisift::detail {

// Mean in single precision of the values that are not NaN (pairwise sum); NaN without one.
float float32_mean(const std::vector<float>& values);
// Mean of the values that are not NaN; NaN without one.
double mean_skipping_nan(const std::vector<double>& values);

// A mixture of `n_components` from the seam settings, fitted to X (and weights); a fit that did
// not converge is used, with one warning naming `stage`. Returns each row's component.
std::vector<int> fit_mixture(stats::GaussianMixture& model, const Eigen::MatrixXd& X,
                             const std::vector<double>& weights, const std::string& stage, bool& warned);
stats::GaussianMixture make_mixture(const Seams& seams, int n_components);

// The intervals mean +- CONFIDENCE_CONST standard deviations of a one-dimensional two-component
// fit. The upper component is the one with the higher upper bound (component 0 on a tie).
struct ComponentIntervals {
    double low[2], high[2];
    int upper, lower;
    // The two intervals lie apart: the lower component's ends below the upper one's start.
    bool apart() const { return high[lower] < low[upper]; }
};
ComponentIntervals component_intervals(const stats::GaussianMixture& two);

// How the values of one column (with their counts) that `two` was fitted to lie:
// - TwoModes: the two components lie apart and explain the values better than one Gaussian by the
//   Bayesian information criterion;
// - OneWholeMode: otherwise, when one Gaussian's interval starts above the smallest value: a mode
//   of its own (and maybe a few strays), which no split into two components can cut;
// - CutMode: otherwise: values cut off inside a mode, such as the tail of the noise above a cutoff.
enum class ModeShape { TwoModes, OneWholeMode, CutMode };
ModeShape mode_shape(const stats::GaussianMixture& two, const Eigen::MatrixXd& X, const std::vector<double>& weights,
                     const Seams& seams, const std::string& stage, bool& warned);

// Distinct values of `values` (ascending) with their counts, for weighted 1-D fits.
struct DistinctValues {
    std::vector<double> values;
    std::vector<double> counts;
};
DistinctValues distinct_values(std::vector<double> values);

std::string join_path(const std::string& folder, const std::string& name);

// Axes title, tick size and the log-count label every plane plot shares.
inline constexpr const char* LOG_COUNT_LABEL = "Log Counts (Tn5 cutsites in peaks)";

}  // namespace nucleisift::detail

namespace nucleisift::detail {

void scatter_by_cluster(plot::Axes& ax, const std::vector<double>& log_counts, const std::vector<float>& frip,
                        const std::vector<ClusterCode>& clusters, const std::string& cluster_column);
void mark_mean(plot::Axes& ax, const stats::GaussianMixture& gmm, int component);
void finish_plane_axes(plot::Axes& ax, const std::string& title);

}  // namespace nucleisift::detail
