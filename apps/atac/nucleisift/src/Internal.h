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
