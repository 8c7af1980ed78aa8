/*
 * Sorts a copy of the values and interpolates linearly between the two ranks around the fractional
 * rank (size - 1) * q / 100. Any NaN value gives NaN.
 */
#include "stats/Percentile.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace stats {

double percentile(std::vector<double> values, double q) {
    if (values.empty()) throw std::invalid_argument("percentile of no values");
    if (!(q >= 0 && q <= 100)) throw std::invalid_argument("percentiles must be in the range [0, 100]");
    for (double v : values)
        if (std::isnan(v)) return std::nan("");
    std::sort(values.begin(), values.end());
    const double virtual_index = static_cast<double>(values.size() - 1) * (q / 100.0);
    const double below = std::floor(virtual_index);
    const double gamma = virtual_index - below;
    const auto i = static_cast<std::size_t>(below);
    const std::size_t j = std::min(i + 1, values.size() - 1);
    const double a = values[i], b = values[j];
    const double diff = b - a;
    // Interpolates from the nearer end. With {1, 3} and q = 75 the index is 0.75, so the result is
    // 3 - 2 * 0.25 = 2.5.
    return gamma >= 0.5 ? b - diff * (1 - gamma) : a + diff * gamma;
}

}  // namespace stats
