#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plot/Figure.h"
#include "plot/Render.h"
#include "support/Value.h"

// Sievex depth cut-off of one bioproduct: a two-component Gaussian mixture fitted to
// log10(reads per molecule + 1) separates noise molecules from real ones, and the point where the
// two weighted component curves meet between their peaks is the fewest reads a molecule needs.
namespace noisefloor {

// Cell -> read counts of the cell's molecules, cells in insertion order (the keys are not read).
using ValidCounters = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

inline constexpr const char* SIEVEX_FOLDER = "SIEVEXgraphs";
inline constexpr int SIEVEX_BINS = 100;  // grid steps of the fit and histogram bins of the plot

using FigureSink = plot::FigureSink;

// Result mapping "minDepth" (0 or 2 as integers, or a real above 2), "status" ("low_depth",
// "pass" or "separation_failed"), "reads", "molecules", "depth" of the molecules kept. A valid
// fit is drawn into SIEVEXgraphs under the working directory, created when missing.
support::Dict si_error_correction(const ValidCounters& valid_counters, const std::string& name,
                                  const std::string& suffix, const std::string& gene, double lowdepth = 4,
                                  const FigureSink& draw = {});

// The plots in SIEVEXgraphs under the working directory under the names si_error_correction gives the plots of
// `name` and `suffix` (of any bioproduct), as they are now; sorted.
std::vector<std::string> sievex_plots_present(const std::string& name, const std::string& suffix);

// What the cut-off search found on the evaluation grid, and what the plot draws.
struct ModelAttributes {
    double cutoff = -1;                                         // log10(reads + 1) scale; -1 without a separation
    double signal_center_line = 0;                              // grid value of the signal peak; 0 without a separation
    double noise_center_line = 0;                               // grid value of the noise peak; 0 without a separation
    Eigen::VectorXd spaced_interval;                            // the grid (empty in a refused fit)
    Eigen::MatrixXd pdf_individual;                             // grid points x 2: weighted density of each component
    std::vector<std::pair<int, Eigen::Index>> peak_index_dict;  // component -> grid index of its peak
    bool valid = false;
    // Added by sievex_reads_per_mol: the fit's AIC and covariance regularisation (-1 when refused).
    double aic = -1;
    double covar = -1;
};

// Cut-off from the log density of the mixture and the posterior of its two components on the grid
// (both evaluated at the grid points, in grid order).
ModelAttributes values_from_evaluation(const Eigen::VectorXd& intervals, const Eigen::VectorXd& logprob,
                                       const Eigen::MatrixXd& responsibilities);

// Cut-off of a fitted two-component mixture on an ascending grid. The model offers
// score_samples (log density per point) and predict_proba (posteriors), given one column of points.
template <typename Model>
ModelAttributes get_values_from_model(const Model& model, const Eigen::VectorXd& intervals) {
    const Eigen::MatrixXd points = intervals;
    return values_from_evaluation(intervals, model.score_samples(points), model.predict_proba(points));
}

// Evenly spaced grid of `steps` points from the smallest value - 0.5 to the largest + 0.5.
Eigen::VectorXd spaced_intervals(double smallest, double largest, int steps);

// Fits the mixture to log10(reads + 1) of every molecule and accepts a cut-off above log10(2).
ModelAttributes sievex_reads_per_mol(const std::vector<std::int64_t>& reads_per_mol, int steps);
// The acceptance of a fit: a valid separation with a cut-off above log10(2) gets the fit's AIC and
// covariance regularisation; anything else is logged and refused (cut-off -1, not valid, AIC and
// regularisation -1).
ModelAttributes accept_fit(ModelAttributes attributes, double model_aic);

// The depth-distribution picture: histogram of log10(reads + 1) on the left scale, the two
// component curves on the right scale, the cut-off and the two peaks as vertical lines.
plot::Figure depth_distribution_figure(const std::vector<std::int64_t>& count_per_mol, const std::string& gene,
                                       const ModelAttributes& model_attributes, int bin_number);
// "<outdir>/<sample>_<gene>_SIEVEX_cutoff.png"; throws std::invalid_argument when the file name
// would hold '/' or a control character, or start with '-' or '.'.
std::string depth_plot_path(const std::string& outdir, const std::string& sample, const std::string& gene);

// The files in `outdir` under the names depth_plot_path gives the plots of `sample`, sorted; none when there is no
// such folder.
std::vector<std::string> depth_plots_in(const std::string& outdir, const std::string& sample);

// Draws the distribution, the fitted curves, their peaks and the cut-off into
// <outdir>/<sample>_<gene>_SIEVEX_cutoff.png.
void save_plot_counts_per_mol_distribution(const std::vector<std::int64_t>& count_per_mol, const std::string& outdir,
                                           const std::string& sample, const std::string& gene,
                                           const ModelAttributes& model_attributes, int bin_number,
                                           const FigureSink& draw = {});

}  // namespace noisefloor
