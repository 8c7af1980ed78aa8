/*
 * Seeded pseudo-random generator: the constructor spreads one seed over four state words with
 * splitmix64, and next() advances them. uniform, below, weighted_index and
 * sample_without_replacement all draw through next(), so the whole sequence follows from the seed
 * and the order of calls.
 */
#include "stats/Random.h"

#include <numeric>
#include <stdexcept>

namespace stats {

namespace {
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

Random::Random(std::uint64_t seed) {
    for (auto& s : s_) s = splitmix64(seed);
}

std::uint64_t Random::next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

// The top 53 bits times 2^-53 give a double in [0, 1).
double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::size_t Random::below(std::size_t n) {
    if (n == 0) throw std::invalid_argument("Random::below: empty range");
    const std::uint64_t bound = n;
    // Draws at or above the largest multiple of bound are redrawn, so the modulo is unbiased.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t x;
    do {
        x = next();
    } while (x >= limit);
    return static_cast<std::size_t>(x % bound);
}

std::size_t Random::weighted_index(const std::vector<double>& weights) {
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    if (!(total > 0)) throw std::invalid_argument("Random::weighted_index: weights sum to zero");
    const double target = uniform() * total;
    double running = 0;
    std::size_t last_positive = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (weights[i] <= 0) continue;
        running += weights[i];
        last_positive = i;
        if (target < running) return i;
    }
    // Reached when no running sum exceeds target, as rounding can leave it; the last positive
    // weight takes it.
    return last_positive;
}

std::vector<std::size_t> Random::sample_without_replacement(std::size_t n, std::size_t k) {
    if (k > n) throw std::invalid_argument("cannot draw more items than there are");
    std::vector<std::size_t> pool(n);
    std::iota(pool.begin(), pool.end(), 0);
    // Partial Fisher-Yates: position i gets a uniform pick of the indices not yet drawn.
    for (std::size_t i = 0; i < k; ++i) std::swap(pool[i], pool[i + below(n - i)]);
    pool.resize(k);
    return pool;
}

}  // namespace stats
