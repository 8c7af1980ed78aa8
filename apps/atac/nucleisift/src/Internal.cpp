/*
 * Helpers shared by the calling stages: NaN-skipping means, mixture construction and fitting from
 * the seam settings with a single shared warning, and confidence intervals of a one-dimensional
 * two-component fit. They also classify how the fitted values lie, compress values into distinct
 * values with counts for weighted fits, and join folder and file names.
 */
#include "Internal.h"

#include <algorithm>
#include <cmath>

#include "stats/ArrayRules.h"
#include "support/PackageLogger.h"

namespace nucleisift::detail {

float float32_mean(const std::vector<float>& values) {
    std::vector<float> present;
    present.reserve(values.size());
    for (float v : values)
        if (!std::isnan(v)) present.push_back(v);
    if (present.empty()) return std::nanf("");
    // The sum and division stay in float, using a pairwise sum.
    return stats::pairwise_sum(present.data(), present.size()) / static_cast<float>(present.size());
}

double mean_skipping_nan(const std::vector<double>& values) {
    double sum = 0;
    std::size_t n = 0;
    for (double v : values)
        if (!std::isnan(v)) sum += v, ++n;
    return n == 0 ? std::nan("") : sum / static_cast<double>(n);
}

stats::GaussianMixture make_mixture(const Seams& seams, int n_components) {
    // The seam settings are copied, so every mixture of a run shares them and differs only in
    // n_components.
    stats::MixtureSettings settings = seams.mixture;
    settings.n_components = n_components;
    return stats::GaussianMixture(settings);
}

std::vector<int> fit_mixture(stats::GaussianMixture& model, const Eigen::MatrixXd& X,
                             const std::vector<double>& weights, const std::string& stage, bool& warned) {
    std::vector<int> labels = model.fit_predict(X, weights);
    // The warning fires only for the first non-converged fit across the calls sharing this flag.
    // The labels of the last fit are returned either way.
    if (!model.converged() && !warned) {
        support::log::warning("     The Gaussian mixture of the " + stage + " did not converge in " +
                              std::to_string(model.settings().max_iter) + " iterations; its last fit is used");
        warned = true;
    }
    return labels;
}

ComponentIntervals component_intervals(const stats::GaussianMixture& two) {
    ComponentIntervals out{};
    for (int k = 0; k < 2; ++k) {
        const double mean = two.means()(k, 0);
        const double sd = std::sqrt(two.covariances()[static_cast<std::size_t>(k)](0, 0));
        out.low[k] = mean - CONFIDENCE_CONST * sd;
        out.high[k] = mean + CONFIDENCE_CONST * sd;
    }
    // On equal upper bounds component 0 is the upper one; lower is always the other component.
    out.upper = out.high[1] > out.high[0] ? 1 : 0;
    out.lower = 1 - out.upper;
    return out;
}

ModeShape mode_shape(const stats::GaussianMixture& two, const Eigen::MatrixXd& X, const std::vector<double>& weights,
                     const Seams& seams, const std::string& stage, bool& warned) {
    stats::GaussianMixture one = make_mixture(seams, 1);
    fit_mixture(one, X, weights, stage, warned);
    // TwoModes needs both disjoint intervals and a lower BIC than one Gaussian, since a lower BIC
    // means a better fit. Either test failing falls through.
    if (component_intervals(two).apart() && two.bic(X, weights) < one.bic(X, weights)) return ModeShape::TwoModes;
    // Example: one Gaussian with mean 3 and CONFIDENCE_CONST times sd equal to 1 starts at 2. A
    // smallest value of 1.5 gives OneWholeMode, and 2.5 gives CutMode.
    const double start = one.means()(0, 0) - CONFIDENCE_CONST * std::sqrt(one.covariances()[0](0, 0));
    return start > X.minCoeff() ? ModeShape::OneWholeMode : ModeShape::CutMode;
}

// The values are taken by value and sorted. Equal values are merged by exact equality, and counts
// are kept as doubles for use as fit weights.
DistinctValues distinct_values(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    DistinctValues out;
    for (double v : values) {
        if (!out.values.empty() && out.values.back() == v)
            out.counts.back() += 1;
        else
            out.values.push_back(v), out.counts.push_back(1);
    }
    return out;
}

std::string join_path(const std::string& folder, const std::string& name) {
    // An empty folder yields the bare name, and a folder already ending in a slash gets no second
    // one.
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace nucleisift::detail
