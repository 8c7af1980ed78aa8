#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace stats::detail {

// The weights of `n` samples: all 1 when none are given; otherwise one finite, non-negative
// weight per sample, or std::invalid_argument naming `who`.
inline std::vector<double> sample_weights(const std::vector<double>& weights, long n, const char* who) {
    if (weights.empty()) return std::vector<double>(static_cast<std::size_t>(n), 1.0);
    if (static_cast<long>(weights.size()) != n)
        throw std::invalid_argument(std::string(who) + ": " + std::to_string(weights.size()) + " weights for " +
                                    std::to_string(n) + " samples");
    for (double w : weights)
        if (!(w >= 0) || !std::isfinite(w))
            throw std::invalid_argument(std::string(who) + ": sample weights must be finite and >= 0");
    return weights;
}

}  // namespace stats::detail
