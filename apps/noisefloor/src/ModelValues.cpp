/*
 * Turns a two-component mixture evaluated on a grid into cutoff attributes. Each component's
 * density is the total density times its responsibility. The component whose peak lies lower is
 * taken as noise. The cutoff is the grid point between the two peaks where the component densities
 * come closest.
 */
#include <cmath>
#include <stdexcept>

#include "noisefloor/Noisefloor.h"

namespace noisefloor {

namespace {

// Lowest index of the largest value; a NaN makes the maximum undefined.
Eigen::Index peak_index(const Eigen::VectorXd& column, int component) {
    if (column.size() == 0) throw std::invalid_argument("get_values_from_model: the grid is empty");
    if (column.hasNaN())
        throw std::runtime_error("get_values_from_model: the density of component " + std::to_string(component) +
                                 " is not a number on the grid");
    Eigen::Index best = 0;
    for (Eigen::Index k = 1; k < column.size(); ++k)
        if (column(k) > column(best)) best = k;
    return best;
}

// Offset from the noise peak of the grid point where the two curves come closest, before the
// signal peak; the first such point on ties.
Eigen::Index saddle_point(const Eigen::VectorXd& noise_pdf, const Eigen::VectorXd& signal_pdf,
                          Eigen::Index noise_center, Eigen::Index signal_center) {
    // The noise peak itself (offset 0) is the starting candidate, so the cut never reaches
    // signal_center.
    Eigen::Index best = 0;
    double best_distance = std::abs(signal_pdf(noise_center) - noise_pdf(noise_center));
    // Example: peaks at 3 and 10 search k = 3..9, and a smallest gap at k = 6 returns 3.
    for (Eigen::Index k = noise_center + 1; k < signal_center; ++k) {
        const double distance = std::abs(signal_pdf(k) - noise_pdf(k));
        if (distance < best_distance) {
            best_distance = distance;
            best = k - noise_center;
        }
    }
    return best;
}

}  // namespace

ModelAttributes values_from_evaluation(const Eigen::VectorXd& intervals, const Eigen::VectorXd& logprob,
                                       const Eigen::MatrixXd& responsibilities) {
    if (logprob.size() != intervals.size() || responsibilities.rows() != intervals.size() ||
        responsibilities.cols() != 2)
        throw std::invalid_argument("get_values_from_model: the model's evaluation does not fit the grid");
    ModelAttributes result;
    result.spaced_interval = intervals;
    // exp undoes the log density; each row of responsibilities is then scaled by that point's
    // total density.
    const Eigen::VectorXd pdf = logprob.array().exp();
    result.pdf_individual = responsibilities.array().colwise() * pdf.array();

    const Eigen::Index peak0 = peak_index(result.pdf_individual.col(0), 0);
    const Eigen::Index peak1 = peak_index(result.pdf_individual.col(1), 1);
    // Returns before valid is set, so accept_fit discards a fit whose components peak at the same
    // grid point.
    if (peak0 == peak1) return result;  // one population: no separation

    // Noise is whichever component peaks at the lower grid index, that is at lower depth,
    // regardless of its number in the fit.
    const int noise = peak0 < peak1 ? 0 : 1;
    const Eigen::Index noise_center = std::min(peak0, peak1);
    const Eigen::Index signal_center = std::max(peak0, peak1);
    const Eigen::Index cut =
        noise_center + saddle_point(result.pdf_individual.col(noise), result.pdf_individual.col(1 - noise),
                                    noise_center, signal_center);
    // cut lies in [noise_center, signal_center), so the cutoff is a grid value between the two
    // peaks.
    result.cutoff = intervals(cut);
    result.signal_center_line = intervals(signal_center);
    result.noise_center_line = intervals(noise_center);
    // Keys are the fit's component numbers, not the noise/signal roles.
    result.peak_index_dict = {{0, peak0}, {1, peak1}};
    result.valid = true;
    return result;
}

}  // namespace noisefloor
