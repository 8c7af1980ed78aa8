#pragma once

#include <cstdint>
#include <vector>

namespace noisefloor {

// The distinct read counts of a set of molecules, ascending, with the number of molecules of each.
struct DistinctCounts {
    std::vector<std::int64_t> values;
    std::vector<double> molecules;
};

DistinctCounts distinct_counts(const std::vector<std::int64_t>& counts);

// log10(count + 1): the scale of the fit and of the plot.
double log_depth(std::int64_t count);

}  // namespace noisefloor
