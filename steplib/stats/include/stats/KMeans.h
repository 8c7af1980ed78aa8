#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace stats {

struct KMeansResult {
    Eigen::MatrixXd centers;  // k x d
    std::vector<int> labels;  // one per row
    int iterations = 0;
};

// k-means: k-means++ seeding from `seed` (our own random code), then Lloyd iterations until no
// label changes (at most `max_iter`). A point equally near several centres goes to the lowest
// index; an emptied cluster keeps its centre. `weights` (empty: all 1) weight the seeding draws
// and the centres. Rows: samples, columns: features.
KMeansResult kmeans(const Eigen::MatrixXd& X, int k, std::uint64_t seed, const std::vector<double>& weights = {},
                    int max_iter = 300);

}  // namespace stats
