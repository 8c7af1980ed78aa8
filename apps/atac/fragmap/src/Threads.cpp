#include <array>

#include "fragmap/Fragmap.h"

namespace fragmap {

namespace {

struct SplitPoint {
    std::int64_t threads_avail_X_obs;
    std::int64_t samtools_assigned_Y_obs;
};
constexpr std::array<SplitPoint, 8> kSplitTable{
    {{8, 1}, {16, 1}, {24, 2}, {36, 4}, {48, 6}, {64, 6}, {96, 10}, {128, 16}}};

// Floor of the table's piecewise-linear value at `threads`, in exact integer arithmetic.
std::int64_t samtools_share(std::int64_t threads) {
    if (threads <= kSplitTable.front().threads_avail_X_obs) return kSplitTable.front().samtools_assigned_Y_obs;
    if (threads >= kSplitTable.back().threads_avail_X_obs) return kSplitTable.back().samtools_assigned_Y_obs;
    for (std::size_t i = 1; i < kSplitTable.size(); ++i) {
        const auto& [x1, y1] = kSplitTable[i];
        if (threads > x1) continue;
        const auto& [x0, y0] = kSplitTable[i - 1];
        // y0 + (y1 - y0) * (threads - x0) / (x1 - x0); the table rises, so the quotient is not negative.
        return y0 + (y1 - y0) * (threads - x0) / (x1 - x0);
    }
    return kSplitTable.back().samtools_assigned_Y_obs;
}

}  // namespace

std::pair<int, int> get_bwa_samtools_threads(std::int64_t threads) {
    const std::int64_t samtools = samtools_share(threads);
    std::int64_t aligner = threads - samtools;
    if (aligner < 1) aligner = 1;
    return {static_cast<int>(aligner), static_cast<int>(samtools)};
}

}  // namespace fragmap
