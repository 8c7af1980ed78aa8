/*
 * Implements the array rules from the header: decimal rounding, range lengths and values,
 * near-equal split widths, and an eight-lane float sum that recurses on halves cut at multiples of
 * eight.
 */
#include "stats/ArrayRules.h"

#include <cmath>
#include <stdexcept>

namespace stats {

double round_decimals(double x, int decimals) {
    if (decimals >= 0) {
        const double scale = std::pow(10.0, decimals);
        return std::nearbyint(x * scale) / scale;
    }
    const double scale = std::pow(10.0, -decimals);
    return std::nearbyint(x / scale) * scale;
}

std::size_t arange_length(double start, double stop, double step) {
    const double length = std::ceil((stop - start) / step);
    // The negated test also catches NaN, which fails every comparison. Start 0, stop 1, step 0.3
    // gives ceil(3.33) = 4 values, and a reversed range gives 0.
    if (!(length > 0)) return 0;
    return static_cast<std::size_t>(length);
}

std::vector<double> arange(double start, double stop, double step) {
    const std::size_t n = arange_length(start, stop, step);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = start + static_cast<double>(i) * step;
    return out;
}

std::vector<std::size_t> array_split_widths(std::size_t n, std::size_t parts) {
    if (parts == 0) throw std::invalid_argument("an array cannot be split into 0 parts");
    std::vector<std::size_t> widths(parts, n / parts);
    // The first n % parts pieces take one extra item: n = 10 and parts = 3 give 4, 3, 3.
    for (std::size_t i = 0; i < n % parts; ++i) ++widths[i];
    return widths;
}

float pairwise_sum(const float* values, std::size_t n) {
    constexpr std::size_t kBlock = 128;
    if (n < 8) {
        // -0.0f is the additive identity that keeps a sum of negative zeros negative, so an empty
        // range returns -0.0.
        float sum = -0.0f;
        for (std::size_t i = 0; i < n; ++i) sum += values[i];
        return sum;
    }
    if (n <= kBlock) {
        float r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = values[k];
        std::size_t i = 8;
        // These are eight running sums over whole groups of eight. For n = 20, r covers values
        // 0..15, and values 16..19 are added after the tree combination.
        for (; i < n - (n % 8); i += 8)
            for (std::size_t k = 0; k < 8; ++k) r[k] += values[i + k];
        float sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += values[i];
        return sum;
    }
    std::size_t half = n / 2;
    // The split point is rounded down to a multiple of eight: n = 300 gives parts of 144 and 156.
    half -= half % 8;
    return pairwise_sum(values, half) + pairwise_sum(values + half, n - half);
}

}  // namespace stats
