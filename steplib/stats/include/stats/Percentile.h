#pragma once

#include <vector>

namespace stats {

// The q-th percentile (0..100) with linear interpolation between the two nearest ranks, as the
// numeric array library computes it (including its interpolation formula). Any NaN in the
// values gives NaN. Throws std::invalid_argument for no values or q outside [0, 100].
double percentile(std::vector<double> values, double q);

}  // namespace stats
