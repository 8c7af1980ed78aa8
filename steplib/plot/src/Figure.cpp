/*
 * Builds figure descriptions. Each Axes helper checks its inputs, appends one item to the axes'
 * item list and returns a reference to it, so the caller can set fields the helper does not take,
 * such as labels and markers. Figure adds plain or twinned axes and identifies them by index. The
 * free functions make equal-width bin edges, count values per bin (the same counts the renderer
 * uses for bars and limits) and turn colour names into RGB fractions. A returned item reference
 * may be invalidated by the next item added to the same axes, since items is a vector.
 */
#include "plot/Figure.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace plot {

Histogram& Axes::hist(std::vector<double> values, int bins, std::string color, double alpha) {
    // The edges are taken from the values before they are moved on; a bin count below 1 throws
    // here, before anything is added.
    std::vector<double> edges = equal_width_edges(values, bins);
    return hist_edges(std::move(values), std::move(edges), std::move(color), alpha);
}

Histogram& Axes::hist_edges(std::vector<double> values, std::vector<double> edges, std::string color, double alpha) {
    // Checked before emplace_back, so a rejected histogram leaves items unchanged; the edges'
    // order is not checked.
    if (edges.size() < 2) throw std::invalid_argument("a histogram needs at least two bin edges");
    items.emplace_back(Histogram{std::move(values), std::move(edges), std::move(color), alpha});
    // back() holds the alternative just constructed, so std::get cannot throw here.
    return std::get<Histogram>(items.back());
}

Line& Axes::plot(std::vector<double> x, std::vector<double> y, std::string color, double width, LineStyle style) {
    // Mismatched lengths throw before anything is added; two empty vectors are accepted.
    if (x.size() != y.size()) throw std::invalid_argument("a line needs as many x as y values");
    items.emplace_back(
        Line{.x = std::move(x), .y = std::move(y), .color = std::move(color), .width = width, .style = style});
    return std::get<Line>(items.back());
}

Scatter& Axes::scatter(std::vector<double> x, std::vector<double> y, std::string color, double alpha, double size,
                       Marker marker) {
    if (x.size() != y.size()) throw std::invalid_argument("a scatter needs as many x as y values");
    items.emplace_back(Scatter{.x = std::move(x),
                               .y = std::move(y),
                               .color = std::move(color),
                               .alpha = alpha,
                               .marker = marker,
                               .size = size});
    return std::get<Scatter>(items.back());
}

VLine& Axes::axvline(double x, std::string color, double width, LineStyle style) {
    items.emplace_back(VLine{x, std::move(color), width, style});
    return std::get<VLine>(items.back());
}

Ellipse& Axes::ellipse(double cx, double cy, double width, double height, double angle_deg, std::string color,
                       double alpha) {
    items.emplace_back(Ellipse{cx, cy, width, height, angle_deg, std::move(color), alpha});
    return std::get<Ellipse>(items.back());
}

std::size_t Figure::add_axes() {
    axes.emplace_back();
    return axes.size() - 1;
}

std::size_t Figure::twinx(std::size_t of) {
    // `of` must name an existing axes. Through twinx a twin always gets a higher index than its
    // root, which draw_figure relies on when it copies boxes[root].
    if (of >= axes.size()) throw std::out_of_range("no axes to twin");
    axes.emplace_back();
    axes.back().twin_of = static_cast<int>(of);
    return axes.size() - 1;
}

// Rounded to the nearest pixel; the default 6.4 x 4.8 inches at 100 dpi gives 640 x 480.
int Figure::width_px() const { return static_cast<int>(std::lround(width_in * dpi)); }
int Figure::height_px() const { return static_cast<int>(std::lround(height_in * dpi)); }

std::vector<double> equal_width_edges(const std::vector<double>& values, int bins) {
    if (bins < 1) throw std::invalid_argument("a histogram needs at least one bin");
    // Non-finite values are skipped; with no finite value lo stays above hi and the range falls
    // back to 0..1.
    double lo = INFINITY, hi = -INFINITY;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (lo > hi) lo = 0, hi = 1;
    // A single distinct value, for example 3, gives the range 2.5..3.5.
    if (lo == hi) lo -= 0.5, hi += 0.5;
    std::vector<double> edges(static_cast<std::size_t>(bins) + 1);
    // For example lo 0, hi 10 and 4 bins give 0, 2.5, 5, 7.5, 10.
    for (int i = 0; i <= bins; ++i) edges[i] = lo + (hi - lo) * i / bins;
    // Set exactly so that rounding in the formula cannot leave the maximum value beyond the last
    // edge.
    edges.back() = hi;
    return edges;
}

std::vector<long> histogram_counts(const std::vector<double>& values, const std::vector<double>& edges) {
    // Fewer than two edges means no bins, and an empty result is returned.
    std::vector<long> counts(edges.size() < 2 ? 0 : edges.size() - 1, 0);
    if (counts.empty()) return counts;
    for (double v : values) {
        // Written as a negated range test so that NaN, which fails every comparison, is skipped as
        // well.
        if (!(v >= edges.front() && v <= edges.back())) continue;
        // upper_bound finds the first edge above v, so a value on an inner edge goes to the bin
        // starting there: edges 0,1,2 and v = 1 give bin 1.
        auto it = std::upper_bound(edges.begin(), edges.end(), v);
        std::size_t bin = static_cast<std::size_t>(it - edges.begin()) - 1;
        // Only a value equal to the last edge gets here (upper_bound returns end): edges 0,1,2 and
        // v = 2 give index 2, which is clamped to bin 1.
        if (bin >= counts.size()) bin = counts.size() - 1;
        ++counts[bin];
    }
    return counts;
}

Rgb parse_color(const std::string& name) {
    static const std::map<std::string, unsigned> named = {
        {"black", 0x000000},      {"white", 0xffffff},     {"red", 0xff0000},    {"green", 0x008000},
        {"blue", 0x0000ff},       {"yellow", 0xffff00},    {"navy", 0x000080},   {"turquoise", 0x40e0d0},
        {"darkorange", 0xff8c00}, {"steelblue", 0x4682b4}, {"orange", 0xffa500}, {"gray", 0x808080},
        {"grey", 0x808080},       {"purple", 0x800080},    {"C0", 0x1f77b4},     {"C1", 0xff7f0e},
        {"C2", 0x2ca02c},         {"C3", 0xd62728},        {"C4", 0x9467bd},     {"C5", 0x8c564b},
        {"C6", 0xe377c2},         {"C7", 0x7f7f7f},        {"C8", 0xbcbd22},     {"C9", 0x17becf}};
    unsigned rgb = 0;
    // Names match exactly and case-sensitively. Otherwise only '#' followed by exactly six hex
    // digits is accepted, so stoul always gets a valid hex string.
    if (auto it = named.find(name); it != named.end()) {
        rgb = it->second;
    } else if (name.size() == 7 && name[0] == '#' &&
               name.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
        rgb = static_cast<unsigned>(std::stoul(name.substr(1), nullptr, 16));
    } else {
        throw std::invalid_argument("unknown colour '" + name + "'");
    }
    // Each 8-bit channel is scaled to 0..1; a channel of 0xff gives 1.0.
    return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
}

}  // namespace plot
