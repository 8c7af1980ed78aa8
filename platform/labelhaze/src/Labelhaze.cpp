/*
 * Turns a descending list of positive scores into a putative cell count. main checks and filters
 * the scores, takes their log10 and hands them to estimate_density. That function spreads them
 * over a 512-point grid and smooths them with a Gaussian kernel. It then finds the local maxima
 * and the lowest point between each neighbouring pair, and drops modes whose basins hold too few
 * scores or that rise too little above a bordering valley. main then counts the scores strictly
 * above one valley. That is the valley whose count lies nearest an expected count when one is
 * given, else the lowest valley between the two densest modes. The modes and valleys lists stay
 * paired: valley i lies between mode i and mode i+1, so there is always one valley fewer than
 * modes.
 */
#include "labelhaze/Labelhaze.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "stats/Percentile.h"

namespace labelhaze {

namespace {

// The grid runs from the smallest to the largest log score inclusive, so its step is (max − min) /
// 511.
constexpr std::size_t kGridPoints = 512;
// Example: a peak of 0.9 over a valley of 0.7 gives a ratio of about 1.29, short of this, so that
// mode is pruned.
constexpr double kProminence = 1.5;  // a mode's peak over its higher bordering valley

// Throws std::invalid_argument at the first score that is not finite, is not above zero, or
// exceeds the one before it; equal neighbours pass, so tied ranks are allowed.
void check_scores(const std::vector<double>& scores) {
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (!std::isfinite(scores[i]) || scores[i] <= 0)
            throw std::invalid_argument("labelhaze: score " + std::to_string(i) + " is not a finite positive number");
        if (i > 0 && scores[i] > scores[i - 1])
            throw std::invalid_argument("labelhaze: the scores are not in descending order (at position " +
                                        std::to_string(i) + ")");
    }
}

// Uses the n − 1 divisor, so it needs at least two values; estimate_density only calls it with
// three or more.
double sample_sd(const std::vector<double>& y) {
    double mean = 0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(y.size());
    double ss = 0;
    for (double v : y) ss += (v - mean) * (v - mean);
    return std::sqrt(ss / static_cast<double>(y.size() - 1));
}

// Rule-of-thumb bandwidth 0.9 · min(sd, IQR/1.34) · n^−0.2, falling back to sd when the
// interquartile range is zero; sd is then above zero because all-equal input never gets here.
// Example: n = 1000 gives n^−0.2 ≈ 0.251, and with sd 0.5 and IQR 0.6 the spread is 0.448, so h ≈
// 0.101.
double bandwidth(const std::vector<double>& y) {
    const double sd = sample_sd(y);
    const double iqr = stats::percentile(y, 75) - stats::percentile(y, 25);
    double spread = std::min(sd, iqr / 1.34);
    if (!(spread > 0)) spread = sd;
    return 0.9 * spread * std::pow(static_cast<double>(y.size()), -0.2);
}

// Density at the grid points from the scores linearly binned onto the grid.
std::vector<double> binned_density(const std::vector<double>& y, const std::vector<double>& grid, double h) {
    // The grid is evenly spaced, so one step describes every gap and the kernel value depends only
    // on the index distance.
    const double lo = grid.front(), step = grid[1] - grid[0];
    std::vector<double> weight(grid.size(), 0.0);
    // Each score splits one unit of weight between the two grid points around it by closeness.
    // Example: 0.3 of a step past point 7 puts 0.7 on point 7 and 0.3 on point 8. The largest
    // score sits at position 511, where j is capped at 510 and frac is 1, so all its weight lands
    // on the last point.
    for (double v : y) {
        const double at = (v - lo) / step;
        const auto j = std::min(static_cast<std::size_t>(at), grid.size() - 2);
        const double frac = std::clamp(at - static_cast<double>(j), 0.0, 1.0);
        weight[j] += 1 - frac;
        weight[j + 1] += frac;
    }
    // The kernel is tabulated once per index distance; dividing by n as well as h·√(2π) makes the
    // density integrate to about one, since the weights total n.
    std::vector<double> kernel(grid.size());
    for (std::size_t d = 0; d < grid.size(); ++d) {
        const double u = static_cast<double>(d) * step / h;
        kernel[d] = std::exp(-0.5 * u * u) / (h * std::sqrt(2 * M_PI) * static_cast<double>(y.size()));
    }
    std::vector<double> density(grid.size(), 0.0);
    // Direct convolution of 512 weights with the kernel table; points with no weight are skipped.
    for (std::size_t j = 0; j < grid.size(); ++j)
        for (std::size_t k = 0; k < grid.size(); ++k)
            if (weight[k] != 0) density[j] += weight[k] * kernel[j > k ? j - k : k - j];
    return density;
}

// A mode rises strictly above its left neighbour and is not below its right one, so a flat top
// counts once, at its left edge: densities 1, 3, 3, 2 give one mode, at index 1. The first point
// of the highest value always qualifies, and two modes are never adjacent.
std::vector<std::size_t> local_maxima(const std::vector<double>& d) {
    std::vector<std::size_t> modes;
    for (std::size_t j = 0; j < d.size(); ++j) {
        const bool rises = j == 0 || d[j] > d[j - 1];
        const bool holds = j + 1 == d.size() || d[j] >= d[j + 1];
        if (rises && holds) modes.push_back(j);
    }
    return modes;
}

// The lowest point strictly between two modes, leftmost on ties; modes are at least two apart, so
// the range holds at least one point.
std::size_t lowest_between(const std::vector<double>& d, std::size_t from, std::size_t to) {
    std::size_t best = from + 1;
    for (std::size_t j = from + 1; j < to; ++j)
        if (d[j] < d[best]) best = j;
    return best;
}

// Scores (log scale) in [grid[left], grid[right]), the last basin holding the right end.
std::size_t count_between(const std::vector<double>& sorted_y, double left, double right, bool last) {
    // Basins are closed on the left and open on the right, so a score exactly on a valley belongs
    // to the basin to its right; the first basin starts at the smallest score, leaving nothing
    // below it.
    const auto a = std::lower_bound(sorted_y.begin(), sorted_y.end(), left);
    const auto b = last ? sorted_y.end() : std::lower_bound(sorted_y.begin(), sorted_y.end(), right);
    return static_cast<std::size_t>(b - a);
}

std::size_t higher_bordering_valley(const Density& dens, std::size_t mode);

// Removes, while one exists, the mode with the fewest scores in its basin when that is under
// `minimum`, together with its higher bordering valley.
void prune_small_modes(Density& dens, const std::vector<double>& sorted_y, std::size_t minimum) {
    // Basin i runs from valley i−1 (or the grid start) to valley i (or the grid end); the first
    // basin with the fewest scores is merged away, and the loop stops at one mode or when every
    // basin reaches the minimum.
    while (dens.modes.size() > 1) {
        std::size_t smallest = 0, smallest_count = std::numeric_limits<std::size_t>::max();
        for (std::size_t i = 0; i < dens.modes.size(); ++i) {
            const double left = i == 0 ? dens.grid.front() : dens.grid[dens.valleys[i - 1]];
            const bool last = i + 1 == dens.modes.size();
            const double right = last ? dens.grid.back() : dens.grid[dens.valleys[i]];
            const std::size_t count = count_between(sorted_y, left, right, last);
            if (count < smallest_count) smallest = i, smallest_count = count;
        }
        if (smallest_count >= minimum) return;
        const std::size_t valley = higher_bordering_valley(dens, smallest);
        dens.modes.erase(dens.modes.begin() + static_cast<std::ptrdiff_t>(smallest));
        dens.valleys.erase(dens.valleys.begin() + static_cast<std::ptrdiff_t>(valley));
    }
}

// Returns an index into valleys, not a grid position: an end mode's only valley, else the denser
// of its two, left on ties. Erasing the mode with this valley merges its basin into the neighbour
// on its shallower side.
std::size_t higher_bordering_valley(const Density& dens, std::size_t mode) {
    if (mode == 0) return 0;
    if (mode + 1 == dens.modes.size()) return mode - 1;
    return dens.density[dens.valleys[mode - 1]] >= dens.density[dens.valleys[mode]] ? mode - 1 : mode;
}

// Removes, while one exists, the mode that rises least above its higher bordering valley when its
// peak is under `factor` times that valley: the ripples of sampling noise on a flat or steadily
// falling density are no populations.
void prune_flat_modes(Density& dens, double factor) {
    // Every ratio is recomputed each pass, because a merge changes the bordering valleys of the
    // neighbours; the first mode with the lowest ratio is the one removed.
    while (dens.modes.size() > 1) {
        std::size_t weakest = 0;
        double weakest_ratio = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < dens.modes.size(); ++i) {
            const double ratio =
                dens.density[dens.modes[i]] / dens.density[dens.valleys[higher_bordering_valley(dens, i)]];
            if (ratio < weakest_ratio) weakest = i, weakest_ratio = ratio;
        }
        if (weakest_ratio >= factor) return;
        const std::size_t valley = higher_bordering_valley(dens, weakest);
        dens.modes.erase(dens.modes.begin() + static_cast<std::ptrdiff_t>(weakest));
        dens.valleys.erase(dens.valleys.begin() + static_cast<std::ptrdiff_t>(valley));
    }
}

// Counts scores strictly above x; one equal to x is not counted.
std::size_t count_above(const std::vector<double>& sorted_y, double x) {
    return static_cast<std::size_t>(sorted_y.end() - std::upper_bound(sorted_y.begin(), sorted_y.end(), x));
}

// The valley between the two densest modes with the lowest density.
std::size_t knee_valley(const Density& dens) {
    // Mode indices ordered by peak density; the stable sort ranks the leftmost of equal peaks
    // first. Needs at least two modes.
    std::vector<std::size_t> order(dens.modes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return dens.density[dens.modes[a]] > dens.density[dens.modes[b]];
    });
    // Valleys a through b−1 lie between modes a and b; the lowest, leftmost on ties, is returned
    // as a grid position. Example: densest modes 1 and 3 compare valleys 1 and 2.
    const std::size_t a = std::min(order[0], order[1]), b = std::max(order[0], order[1]);
    std::size_t best = dens.valleys[a];
    for (std::size_t v = a; v < b; ++v)
        if (dens.density[dens.valleys[v]] < dens.density[best]) best = dens.valleys[v];
    return best;
}

// Draws the density curve and, when a valley was chosen, a red vertical line at it.
plot::Figure density_figure(const Density& dens, std::optional<double> valley_x, const std::string& title) {
    plot::Figure figure(6.4, 4.8, 100);
    plot::Axes& ax = figure.axes[figure.add_axes()];
    ax.plot(dens.grid, dens.density, "C0", 1.5);
    if (valley_x) ax.axvline(*valley_x, "red");
    ax.title = title;
    ax.xlabel = {"log10(score)"};
    ax.ylabel = {"density"};
    return figure;
}

}  // namespace

// Trims white space, allows one leading '+' before the digits and nothing else, then refuses zero
// and values beyond long. Example: " +12 " gives 12, while "+", "-5", "1e3" and "0" are refused.
long parse_expected_cell_count(const std::string& text) {
    const auto refuse = [&] {
        return std::invalid_argument("expected_cell_count must be a positive whole number, not '" + text + "'");
    };
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    const std::string core = text.substr(begin, end - begin);
    const std::size_t digits_from = core.size() > 1 && core[0] == '+' ? 1 : 0;
    if (core.empty() || !std::all_of(core.begin() + static_cast<std::ptrdiff_t>(digits_from), core.end(),
                                     [](char c) { return c >= '0' && c <= '9'; }))
        throw refuse();
    // errno is cleared first because strtol sets it only on overflow; after the digit check, only
    // ERANGE or a zero value can fail.
    errno = 0;
    const long value = std::strtol(core.c_str(), nullptr, 10);
    if (errno == ERANGE || value <= 0) throw refuse();
    return value;
}

Density estimate_density(const std::vector<double>& log_scores) {
    Density dens;
    // An empty grid is what main reads as no density: fewer than three scores give no sample sd,
    // and all-equal scores give no spread.
    if (log_scores.size() < 3) return dens;
    const auto [lo, hi] = std::minmax_element(log_scores.begin(), log_scores.end());
    if (*lo == *hi) return dens;
    const double h = bandwidth(log_scores);
    dens.grid.resize(kGridPoints);
    for (std::size_t j = 0; j < kGridPoints; ++j)
        dens.grid[j] = *lo + (*hi - *lo) * static_cast<double>(j) / static_cast<double>(kGridPoints - 1);
    dens.density = binned_density(log_scores, dens.grid, h);
    dens.modes = local_maxima(dens.density);
    for (std::size_t i = 0; i + 1 < dens.modes.size(); ++i)
        dens.valleys.push_back(lowest_between(dens.density, dens.modes[i], dens.modes[i + 1]));
    std::vector<double> sorted_y(log_scores);
    std::sort(sorted_y.begin(), sorted_y.end());
    // The minimum basin holds one score in a thousand, at least 10: 50000 scores give 50, 3000
    // give 10. Small basins go first, so the prominence test sees only the valleys left after
    // them.
    prune_small_modes(dens, sorted_y, std::max<std::size_t>(10, log_scores.size() / 1000));
    prune_flat_modes(dens, kProminence);
    return dens;
}

long main(const std::vector<double>& scores, const std::string& run_base_name, int /*mode*/, const Options& options) {
    // Bad scores or a malformed expected count throw before any work is done.
    check_scores(scores);
    std::optional<long> expected;
    if (options.expected_cell_count) expected = parse_expected_cell_count(*options.expected_cell_count);
    std::vector<double> log_scores;
    // The scores are descending, so the filter keeps a leading run of them; each is above zero, so
    // its log10 is finite.
    for (double s : scores)
        if (s >= options.reads_per_cell_minimum) log_scores.push_back(std::log10(s));
    const Density dens = estimate_density(log_scores);
    std::vector<double> sorted_y(log_scores);
    std::sort(sorted_y.begin(), sorted_y.end());

    // Stays 0 when the density is empty (fewer than three scores kept, or all equal), even when an
    // expected count is given.
    long count = 0;
    std::optional<double> valley_x;
    if (!dens.grid.empty() && expected) {
        // The valley whose count above it lies nearest the expected count wins, the first on ties.
        // With no valleys the capped expected count is returned and no line is drawn. Example:
        // expected 1000 with valleys leaving 800 and 1150 picks 1150.
        count = std::min<long>(*expected, static_cast<long>(log_scores.size()));
        long best_gap = std::numeric_limits<long>::max();
        for (std::size_t v : dens.valleys) {
            const auto above = static_cast<long>(count_above(sorted_y, dens.grid[v]));
            if (std::labs(above - *expected) < best_gap)
                best_gap = std::labs(above - *expected), count = above, valley_x = dens.grid[v];
        }
    } else if (!dens.grid.empty() && dens.modes.size() >= 2) {
        valley_x = dens.grid[knee_valley(dens)];
        count = static_cast<long>(count_above(sorted_y, *valley_x));
    }
    // A figure is made only when a density exists.
    if (options.do_plot && !dens.grid.empty())
        plot::emit_figure(options.draw, density_figure(dens, valley_x, run_base_name),
                          options.outdir + "/" + run_base_name + "_putative_cell_count.png");
    return count;
}

}  // namespace labelhaze
