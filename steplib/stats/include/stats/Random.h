#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stats {

// Repeatable pseudo-random numbers from a seed (xoshiro256** seeded through splitmix64). Our own
// code, so that a seed gives the same draws with every toolchain.
class Random {
public:
    explicit Random(std::uint64_t seed);

    std::uint64_t next();
    // Uniform real in [0, 1).
    double uniform();
    // Uniform whole number in [0, n); n > 0.
    std::size_t below(std::size_t n);
    // Index drawn with probability proportional to its (non-negative) weight; the weights must
    // not all be zero.
    std::size_t weighted_index(const std::vector<double>& weights);
    // `k` distinct indices of [0, n), drawn uniformly without replacement, in draw order.
    std::vector<std::size_t> sample_without_replacement(std::size_t n, std::size_t k);

private:
    std::uint64_t s_[4];
};

}  // namespace stats
