#include <algorithm>
#include <cmath>

#include "Internal.h"
#include "stats/ArrayRules.h"
#include "stats/Percentile.h"

namespace nucleisift {

namespace {

constexpr double kScanStep = 0.1;
constexpr double kScanFloor = 1;
constexpr std::size_t kFewestValues = 10;

// Percentile of the values; NaN for no value.
double percentile_or_nan(const std::vector<double>& values, double q) {
    return values.empty() ? std::nan("") : stats::percentile(values, q);
}

CutoffCandidate fit_candidate(double cutoff, const Eigen::MatrixXd& X, const std::vector<double>& weights,
                              const Seams& seams, bool& warned) {
    stats::GaussianMixture gm = detail::make_mixture(seams, 2);
    detail::fit_mixture(gm, X, weights, "log-count cutoff scan", warned);
    double mean[2], sd[2], low[2], high[2], weight[2];
    for (int k = 0; k < 2; ++k) {
        mean[k] = gm.means()(k, 0);
        sd[k] = std::sqrt(gm.covariances()[static_cast<std::size_t>(k)](0, 0));
        low[k] = mean[k] - CONFIDENCE_CONST * sd[k];
        high[k] = mean[k] + CONFIDENCE_CONST * sd[k];
        weight[k] = gm.weights()(k);
    }
    // The upper component is the one with the higher upper bound (component 0 on a tie). A split
    // counts only when the two intervals lie apart: a split inside one mode gives intervals that
    // overlap, and taking it would put the cutoff among the cells.
    const int upper = high[1] > high[0] ? 1 : 0;
    const int lower = 1 - upper;
    return {cutoff, high[lower] < low[upper], weight[lower] - weight[upper]};
}

}  // namespace

std::vector<CutoffCandidate> scan_logCount_cutoffs(const std::vector<double>& log_counts, const Seams& seams) {
    const double p1 = percentile_or_nan(log_counts, 1);
    const double logCount_min = p1 > kScanFloor ? p1 : kScanFloor;
    const double logCount_max = percentile_or_nan(log_counts, 99);
    const detail::DistinctValues distinct = detail::distinct_values(log_counts);

    std::vector<CutoffCandidate> rows;
    bool warned = false;
    for (double candidate : stats::arange(logCount_min, logCount_max, kScanStep)) {
        const double cutoff = stats::round_decimals(candidate, 1);
        const auto first = static_cast<std::size_t>(
            std::upper_bound(distinct.values.begin(), distinct.values.end(), cutoff) - distinct.values.begin());
        double above = 0;
        for (std::size_t i = first; i < distinct.values.size(); ++i) above += distinct.counts[i];
        if (above < static_cast<double>(kFewestValues)) break;
        const auto n = static_cast<Eigen::Index>(distinct.values.size() - first);
        const Eigen::MatrixXd X = Eigen::Map<const Eigen::VectorXd>(distinct.values.data() + first, n);
        const std::vector<double> weights(distinct.counts.begin() + static_cast<std::ptrdiff_t>(first),
                                          distinct.counts.end());
        rows.push_back(fit_candidate(cutoff, X, weights, seams, warned));
    }
    return rows;
}

double choose_cutoff(std::vector<CutoffCandidate>& candidates) {
    for (std::size_t r = 0; r < candidates.size(); ++r)
        candidates[r].weight_diff_delta =
            r + 1 < candidates.size() ? candidates[r + 1].weight_diff - candidates[r].weight_diff : 0.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        int score = 0;
        for (std::size_t j = i; j < candidates.size() && candidates[j].weight_diff_delta < 0; ++j) ++score;
        candidates[i].stability_score = score;
    }
    const CutoffCandidate* best = nullptr;
    for (const auto& c : candidates) {
        if (!c.I_consider) continue;
        if (!best || std::tie(c.stability_score, c.weight_diff, c.logCount_cutoff) >
                         std::tie(best->stability_score, best->weight_diff, best->logCount_cutoff))
            best = &c;
    }
    return best ? best->logCount_cutoff : std::nan("");
}

plot::Figure cutoff_scan_figure(const std::vector<CutoffCandidate>& candidates, bool stability, double selected,
                                const std::string& run_base_name) {
    plot::Figure figure(6, 6, 300);
    plot::Axes& ax = figure.axes[figure.add_axes()];
    std::vector<double> x, y, x_in, y_in, x_out, y_out;
    for (const auto& c : candidates) {
        const double value = stability ? c.stability_score : c.weight_diff;
        x.push_back(c.logCount_cutoff);
        y.push_back(value);
        (c.I_consider ? x_in : x_out).push_back(c.logCount_cutoff);
        (c.I_consider ? y_in : y_out).push_back(value);
    }
    ax.plot(x, y);
    if (!x_in.empty()) ax.scatter(x_in, y_in, "C0", 1.0, 36, plot::Marker::Circle).label = "True";
    if (!x_out.empty()) ax.scatter(x_out, y_out, "C0", 1.0, 36, plot::Marker::X).label = "False";
    ax.legend = plot::LegendPlace::Best;
    ax.legend_title = "I_consider";
    if (!std::isnan(selected)) ax.axvline(selected, "red");
    ax.tick_label_size = 10;
    ax.title = run_base_name;
    ax.xlabel = {"logCount_cutoff"};
    ax.ylabel = {stability ? "stability_score" : "weight_diff"};
    return figure;
}

double select_logCount_cutoff(const std::vector<double>& logCount_perCellATAC_highFRiP,
                              const std::string& run_base_name, const std::string& outdir, const Seams& seams) {
    std::vector<CutoffCandidate> candidates = scan_logCount_cutoffs(logCount_perCellATAC_highFRiP, seams);
    const double selected = choose_cutoff(candidates);
    plot::emit_figure(seams.draw, cutoff_scan_figure(candidates, false, selected, run_base_name),
                      detail::join_path(outdir, run_base_name + "_weight_diff_logCount_threshold.png"));
    plot::emit_figure(seams.draw, cutoff_scan_figure(candidates, true, selected, run_base_name),
                      detail::join_path(outdir, run_base_name + "_stability_score_logCount_threshold.png"));
    return selected;
}

}  // namespace nucleisift
