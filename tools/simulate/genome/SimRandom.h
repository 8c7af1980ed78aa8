#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace simulate {

// Seeded random source for the generators. The engine is fully specified by the standard, so the
// same seed gives the same data on every toolchain; the distributions are our own for the same reason.
class SimRandom {
public:
    explicit SimRandom(uint64_t seed) : _engine(seed) {}

    uint64_t next() { return _engine(); }

    // Uniform integer in [low, high], both included.
    uint64_t between(uint64_t low, uint64_t high) {
        const uint64_t span = high - low + 1;
        return span == 0 ? low + next() : low + next() % span;
    }

    // Uniform real in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    bool chance(double probability) { return unit() < probability; }

    char base() { return "ACGT"[next() & 3U]; }

    std::string bases(size_t length) {
        std::string out(length, 'A');
        for (char& c : out) c = base();
        return out;
    }

    // A base other than the given one.
    char otherBase(char original) {
        char replacement = base();
        while (replacement == original) replacement = base();
        return replacement;
    }

    // Normal deviate by Box-Muller, one value per call (two uniforms drawn).
    double normal(double mean, double sd) {
        double u = unit();
        while (u == 0) u = unit();
        const double v = unit();
        return mean + sd * std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
    }

private:
    std::mt19937_64 _engine;
};

}  // namespace simulate
