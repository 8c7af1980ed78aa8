#pragma once

#include <string>
#include <utility>

#include "plot/Figure.h"

namespace plot {

// Draws the figure into a PNG file of width_in x height_in inches at dpi dots per inch, written
// under a temporary name in the same folder and renamed onto `path` (replacing it). Throws
// std::runtime_error when the file cannot be written.
void render_png(const Figure& figure, const std::string& path);

// Width and height in pixels from a PNG file's header; throws std::runtime_error for a file that
// is not a PNG.
std::pair<int, int> png_size(const std::string& path);

}  // namespace plot
