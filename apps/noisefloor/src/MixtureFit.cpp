/*
 * Fits a two-component Gaussian mixture to molecules' read counts on the log10(count + 1) scale
 * and turns the fit into a noise cutoff. distinct_counts collapses the counts into ascending
 * distinct values, each weighted by its number of molecules. spaced_intervals builds the
 * evaluation grid over those values. get_values_from_model reads the peaks and the cutoff off that
 * grid, and accept_fit keeps or discards the result.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ReadCounts.h"
#include "noisefloor/Noisefloor.h"
#include "stats/GaussianMixture.h"
#include "support/PackageLogger.h"

namespace noisefloor {

namespace {

// Covariance regularisation for the fit; accept_fit also reports it as the accepted model's covar.
constexpr double kCovarPrior = 0.01;
// A fixed seed makes repeated runs on the same counts give the same fit.
constexpr std::uint64_t kRandomState = 1;

}  // namespace

double log_depth(std::int64_t count) { return std::log10(static_cast<double>(count) + 1.0); }

DistinctCounts distinct_counts(const std::vector<std::int64_t>& counts) {
    DistinctCounts result;
    if (counts.empty()) return result;
    const auto [low, high] = std::minmax_element(counts.begin(), counts.end());
    // Read counts are small numbers: tally them in a table when its size stays near the input's.
    if (*low >= 0 && static_cast<std::uint64_t>(*high) <= 4 * counts.size() + 4096) {
        // Example: counts {1, 1, 3} pass the test (3 <= 4*3+4096) and give tally {0, 2, 0, 1}, so
        // values {1, 3} with molecules {2, 1}.
        std::vector<std::int64_t> tally(static_cast<std::size_t>(*high) + 1, 0);
        for (std::int64_t c : counts) ++tally[static_cast<std::size_t>(c)];
        for (std::size_t v = 0; v < tally.size(); ++v) {
            if (tally[v] == 0) continue;
            result.values.push_back(static_cast<std::int64_t>(v));
            result.molecules.push_back(static_cast<double>(tally[v]));
        }
        return result;
    }
    // Negative or widely spread counts instead sort a copy and count runs of equal neighbours,
    // which gives the same ascending output.
    std::vector<std::int64_t> sorted = counts;
    std::sort(sorted.begin(), sorted.end());
    for (std::int64_t c : sorted) {
        if (result.values.empty() || result.values.back() != c) {
            result.values.push_back(c);
            result.molecules.push_back(0);
        }
        result.molecules.back() += 1;
    }
    return result;
}

Eigen::VectorXd spaced_intervals(double smallest, double largest, int steps) {
    if (steps < 1) throw std::invalid_argument("sievex_reads_per_mol: the grid needs at least one step");
    // The grid reaches half a unit past both ends of the data.
    const double start = smallest - 0.5;
    const double stop = largest + 0.5;
    Eigen::VectorXd grid(steps);
    if (steps == 1) {
        grid(0) = start;
        return grid;
    }
    // Example: smallest 0.3, largest 2.0 and 3 steps give start -0.2, stop 2.5, step 1.35 and the
    // grid {-0.2, 1.15, 2.5}.
    const double step = (stop - start) / (steps - 1);
    for (int i = 0; i < steps; ++i) grid(i) = i * step + start;
    // Set exactly so that rounding in i * step cannot leave the last point short of stop.
    grid(steps - 1) = stop;
    return grid;
}

ModelAttributes sievex_reads_per_mol(const std::vector<std::int64_t>& reads_per_mol, int steps) {
    // Every molecule enters the fit; molecules of equal depth enter as one weighted sample.
    const DistinctCounts distinct = distinct_counts(reads_per_mol);
    if (distinct.values.empty()) throw std::invalid_argument("sievex_reads_per_mol: no molecule to fit");
    Eigen::MatrixXd X(static_cast<Eigen::Index>(distinct.values.size()), 1);
    for (std::size_t i = 0; i < distinct.values.size(); ++i)
        X(static_cast<Eigen::Index>(i), 0) = log_depth(distinct.values[i]);
    // The rows of X ascend because the distinct values do, so the first and last rows hold the
    // data's extremes.
    const Eigen::VectorXd grid = spaced_intervals(X(0, 0), X(X.rows() - 1, 0), steps);

    stats::MixtureSettings settings;
    settings.n_components = 2;
    settings.reg_covar = kCovarPrior;
    settings.seed = kRandomState;
    settings.max_iter = 100;
    settings.tol = 1e-3;
    stats::GaussianMixture model(settings);
    model.fit(X, distinct.molecules);
    const double model_aic = model.aic(X, distinct.molecules);

    return accept_fit(get_values_from_model(model, grid), model_aic);
}

ModelAttributes accept_fit(ModelAttributes attributes, double model_aic) {
    // log10(2) is where a single-read molecule sits on this scale; a cutoff at or below it would
    // not separate singletons.
    const double cutoff_threshold = std::log10(2.0);
    if (attributes.valid && attributes.cutoff > cutoff_threshold) {
        attributes.aic = model_aic;
        attributes.covar = kCovarPrior;
        return attributes;
    }
    support::log::info("only one component found -- assigning value -1 to sievex_cut_off ...");
    // A default result stands for no separation, and callers test its valid flag.
    return ModelAttributes{};
}

}  // namespace noisefloor
