#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "plot/Figure.h"
#include "plot/Render.h"

// Putative cell count from a ranked list of scores: the knee of their distribution on a log
// scale, found as the deepest valley between the two densest modes of a kernel density estimate.
namespace labelhaze {

struct Options {
    std::optional<std::string> output_header;  // not used: no table is written
    std::string outdir = ".";
    bool do_plot = false;
    double reads_per_cell_minimum = 0;               // scores below it are dropped first
    std::optional<std::string> expected_cell_count;  // a positive whole number, as text
    bool no_json_csv_output = true;                  // only the count is returned
    plot::FigureSink draw = {};                      // where the density figure goes (default: rendered)
};

// The expected cell count of its text: a positive whole number, else std::invalid_argument
// naming the option and the text.
long parse_expected_cell_count(const std::string& text);

// The density of the log scores and its modes and valleys, as the count is taken from them.
struct Density {
    std::vector<double> grid;          // 512 points over [min, max] of log10(score)
    std::vector<double> density;       // per grid point
    std::vector<std::size_t> modes;    // grid positions of the modes kept, ascending
    std::vector<std::size_t> valleys;  // grid positions of the lowest point between neighbouring modes
};
// Empty when fewer than three scores are left or they are all equal.
Density estimate_density(const std::vector<double>& log_scores);

// Counts the scores of `scores` (descending, finite, positive) that lie above the chosen valley;
// 0 when the distribution has no two modes (and no expected count is given). `mode` is unused.
// With do_plot writes <outdir>/<run_base_name>_putative_cell_count.png.
long main(const std::vector<double>& scores, const std::string& run_base_name, int mode, const Options& options);

}  // namespace labelhaze
