#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// A figure as a description that tests can inspect; render_png (Render.h) draws it.
namespace plot {

enum class LineStyle { Solid, Dashed, Dotted, DashDot };
enum class Marker { None, Circle, Square, X };

// Colours are CSS names ("navy", "darkorange"), the default cycle "C0".."C9", or "#rrggbb".
struct Histogram {
    std::vector<double> values;
    std::vector<double> edges;  // bin edges, ascending; the last bin holds its right edge
    std::string color = "C0";
    double alpha = 1.0;
    std::string label = {};
};

struct Line {
    std::vector<double> x, y;
    std::string color = "C0";
    double width = 1.5;  // points
    LineStyle style = LineStyle::Solid;
    std::string label = {};
    Marker marker = Marker::None;
    double marker_size = 6;  // points across
    std::string marker_face = {};
    std::string marker_edge = {};
};

struct Scatter {
    std::vector<double> x, y;
    std::string color = "C0";
    double alpha = 1.0;
    Marker marker = Marker::Circle;
    double size = 36;  // marker area in square points
    std::string label = {};
};

// A vertical line over the full height of the plot area.
struct VLine {
    double x = 0;
    std::string color = "C0";
    double width = 1.5;
    LineStyle style = LineStyle::Solid;
};

// An ellipse in data coordinates: full axis lengths, rotated counter-clockwise by angle_deg.
// Drawn over the data without widening the axis limits.
struct Ellipse {
    double cx = 0, cy = 0, width = 0, height = 0, angle_deg = 0;
    std::string color = "navy";
    double alpha = 0.5;
};

using Item = std::variant<Histogram, Line, Scatter, VLine, Ellipse>;

struct AxisLabel {
    std::string text;
    std::string color = "black";
    double alpha = 1.0;
};

struct Limits {
    std::optional<double> low, high;  // unset ends are automatic
};

enum class LegendPlace { None, Best, OutsideRight };

struct Axes {
    std::vector<Item> items;  // drawn in this order, first at the bottom
    AxisLabel xlabel, ylabel;
    std::string title;
    Limits xlim, ylim;
    double tick_label_size = 10;  // points
    LegendPlace legend = LegendPlace::None;
    std::string legend_title;
    std::optional<double> aspect;  // y-unit length / x-unit length, reached by widening the data limits
    int twin_of = -1;              // index of the axes whose horizontal axis this one shares (scale on the right)

    Histogram& hist(std::vector<double> values, int bins, std::string color = "C0", double alpha = 1.0);
    Histogram& hist_edges(std::vector<double> values, std::vector<double> edges, std::string color = "C0",
                          double alpha = 1.0);
    Line& plot(std::vector<double> x, std::vector<double> y, std::string color = "C0", double width = 1.5,
               LineStyle style = LineStyle::Solid);
    Scatter& scatter(std::vector<double> x, std::vector<double> y, std::string color = "C0", double alpha = 1.0,
                     double size = 36, Marker marker = Marker::Circle);
    VLine& axvline(double x, std::string color = "C0", double width = 1.5, LineStyle style = LineStyle::Solid);
    Ellipse& ellipse(double cx, double cy, double width, double height, double angle_deg, std::string color,
                     double alpha = 0.5);

    template <typename T>
    std::vector<const T*> all() const {
        std::vector<const T*> out;
        for (const auto& item : items)
            if (const T* p = std::get_if<T>(&item)) out.push_back(p);
        return out;
    }
};

struct Figure {
    double width_in = 6.4, height_in = 4.8;
    int dpi = 100;
    std::vector<Axes> axes;

    Figure() = default;
    Figure(double width, double height, int dots_per_inch) : width_in(width), height_in(height), dpi(dots_per_inch) {}

    // Adds an axes and returns its index.
    std::size_t add_axes();
    // Adds an axes sharing the horizontal axis of axes `of`, with its own scale on the right.
    std::size_t twinx(std::size_t of);
    int width_px() const;
    int height_px() const;
};

// Equal-width bin edges over the values' range (a range of one value is widened by 0.5 each way).
std::vector<double> equal_width_edges(const std::vector<double>& values, int bins);
// Counts per bin; a value on an inner edge belongs to the right bin, the last bin holds its
// right edge, values outside the edges (and NaN) are not counted.
std::vector<long> histogram_counts(const std::vector<double>& values, const std::vector<double>& edges);

struct Rgb {
    double r, g, b;
};
// Throws std::invalid_argument for an unknown colour.
Rgb parse_color(const std::string& name);

}  // namespace plot
