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
    // A split counts only when the two intervals lie apart: a split inside one mode gives
    // intervals that overlap, and taking it would put the cutoff among the cells.
    const detail::ComponentIntervals intervals = detail::component_intervals(gm);
    return {cutoff, intervals.apart(), gm.weights()(intervals.lower) - gm.weights()(intervals.upper)};
}

// The values above `cutoff`: their distinct values as one column, with their counts.
struct ValuesAbove {
    Eigen::MatrixXd X;
    std::vector<double> weights;
    double count = 0;
};

ValuesAbove values_above(const detail::DistinctValues& distinct, double cutoff) {
    const auto first = static_cast<std::size_t>(
        std::upper_bound(distinct.values.begin(), distinct.values.end(), cutoff) - distinct.values.begin());
    ValuesAbove above;
    above.X = Eigen::Map<const Eigen::VectorXd>(distinct.values.data() + first,
                                                static_cast<Eigen::Index>(distinct.values.size() - first));
    above.weights.assign(distinct.counts.begin() + static_cast<std::ptrdiff_t>(first), distinct.counts.end());
    for (double count : above.weights) above.count += count;
    return above;
}

// The scan's choice, kept only where it leaves the cells' mode above the floor whole. When the log
// counts above the floor form two modes, a cutoff must not pass the start of the upper one's
// interval; when they form one whole mode, any cutoff above the floor cuts into it. Either way
// the floor takes the place of a cutoff that would, or of none, and the mixtures that follow
// separate what noise is left. Values cut off inside a mode (the tail of the noise) keep the
// scan's choice.
double keep_cells_mode_whole(double selected, const ValuesAbove& above, const Seams& seams, bool& warned) {
    stats::GaussianMixture two = detail::make_mixture(seams, 2);
    detail::fit_mixture(two, above.X, above.weights, "log-count cutoff scan", warned);
    switch (detail::mode_shape(two, above.X, above.weights, seams, "log-count cutoff scan", warned)) {
        case detail::ModeShape::TwoModes: {
            const detail::ComponentIntervals intervals = detail::component_intervals(two);
            return selected <= intervals.low[intervals.upper] ? selected : kScanFloor;
        }
        case detail::ModeShape::OneWholeMode:
            return kScanFloor;
        case detail::ModeShape::CutMode:
            break;
    }
    return selected;
}

std::vector<CutoffCandidate> scan(const std::vector<double>& log_counts, const Seams& seams, bool& warned) {
    const double p1 = percentile_or_nan(log_counts, 1);
    const double logCount_min = p1 > kScanFloor ? p1 : kScanFloor;
    const double logCount_max = percentile_or_nan(log_counts, 99);
    const detail::DistinctValues distinct = detail::distinct_values(log_counts);

    std::vector<CutoffCandidate> rows;
    for (double candidate : stats::arange(logCount_min, logCount_max, kScanStep)) {
        const double cutoff = stats::round_decimals(candidate, 1);
        const ValuesAbove above = values_above(distinct, cutoff);
        if (above.count < static_cast<double>(kFewestValues)) break;
        rows.push_back(fit_candidate(cutoff, above.X, above.weights, seams, warned));
    }
    return rows;
}

}  // namespace

std::vector<CutoffCandidate> scan_logCount_cutoffs(const std::vector<double>& log_counts, const Seams& seams) {
    bool warned = false;
    return scan(log_counts, seams, warned);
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
    bool warned = false;  // one warning for the whole stage
    std::vector<CutoffCandidate> candidates = scan(logCount_perCellATAC_highFRiP, seams, warned);
    double selected = choose_cutoff(candidates);
    const ValuesAbove above = values_above(detail::distinct_values(logCount_perCellATAC_highFRiP), kScanFloor);
    if (above.count >= static_cast<double>(kFewestValues))
        selected = keep_cells_mode_whole(selected, above, seams, warned);
    plot::emit_figure(seams.draw, cutoff_scan_figure(candidates, false, selected, run_base_name),
                      detail::join_path(outdir, run_base_name + "_weight_diff_logCount_threshold.png"));
    plot::emit_figure(seams.draw, cutoff_scan_figure(candidates, true, selected, run_base_name),
                      detail::join_path(outdir, run_base_name + "_stability_score_logCount_threshold.png"));
    return selected;
}

}  // namespace nucleisift
