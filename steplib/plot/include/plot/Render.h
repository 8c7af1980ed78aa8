#pragma once

#include <functional>
#include <string>
#include <utility>

#include "plot/Figure.h"

namespace plot {

// Draws the figure into a PNG image of width_in x height_in inches at dpi dots per inch, in memory.
std::string png_image(const Figure& figure);
// Writes png_image(figure) under a temporary name in the same folder and renames it onto `path`
// (replacing it). Throws std::runtime_error naming the file and the cause when it cannot be written.
void render_png(const Figure& figure, const std::string& path);

// Width and height in pixels from a PNG file's header; throws std::runtime_error for a file that
// is not a PNG.
std::pair<int, int> png_size(const std::string& path);

// Where a finished figure goes: by default render_png at once. A caller may capture the figures
// (tests) or hand the drawing to another thread, as long as it reports a failure of it.
using FigureSink = std::function<void(Figure figure, const std::string& path)>;
// Hands the figure to `sink`, or renders it to `path` when the sink is empty.
void emit_figure(const FigureSink& sink, Figure figure, const std::string& path);

// The data limits the renderer gives an axes before any aspect is applied: the data range with
// 5% margins (none below the zero of bars), the axes' own limits where set.
struct DataLimits {
    double x0, x1, y0, y1;
};
DataLimits automatic_limits(const Axes& axes);

}  // namespace plot
