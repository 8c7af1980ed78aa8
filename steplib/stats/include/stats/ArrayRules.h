#pragma once

#include <cstddef>
#include <vector>

// The rules of the numeric array library that results depend on: rounding an array to decimals,
// the length of an evenly spaced range, near-equal splits and the single-precision sum.
namespace stats {

// Rounds by scaling with 10^decimals, rounding half to even on the scaled value and scaling back:
// round_decimals(0.35, 1) == 0.4 (0.35 * 10 is 3.5 exactly), unlike rounding the binary value.
double round_decimals(double x, int decimals);

// Number of values start, start + step, ... below stop: ceil((stop - start) / step), 0 when that
// is not positive or not a number.
std::size_t arange_length(double start, double stop, double step);
// The values start + i * step for i below arange_length.
std::vector<double> arange(double start, double stop, double step);

// Widths of `parts` consecutive pieces of `n` items differing by at most one, the wider first.
std::vector<std::size_t> array_split_widths(std::size_t n, std::size_t parts);

// Pairwise sum in single precision, blocks of eight partial sums as the array library adds them.
float pairwise_sum(const float* values, std::size_t n);

}  // namespace stats
