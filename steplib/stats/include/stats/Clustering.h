#pragma once

#include <Eigen/Dense>
#include <vector>

namespace stats {

// Cosine distances 1 - u.v / (|u| |v|) between the rows of A and the rows of B (a zero row counts
// as orthogonal to everything), clipped to [0, 2].
Eigen::MatrixXd cosine_distances(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B);
// Between the rows of A; the diagonal is exactly 0.
Eigen::MatrixXd cosine_distances(const Eigen::MatrixXd& A);

// Agglomerative clustering on a precomputed symmetric distance matrix with average linkage (the
// distance of two clusters is the mean distance between their members), merging the closest
// pair (ties: lowest indices) until `n_clusters` remain. Labels are numbered by the first row
// of each cluster: row 0 is in cluster 0.
std::vector<int> agglomerative_average(const Eigen::MatrixXd& distances, int n_clusters);

}  // namespace stats
