#pragma once

#include <Eigen/Dense>

namespace stats {

struct EigenPairs {
    Eigen::VectorXd values;   // ascending
    Eigen::MatrixXd vectors;  // column j belongs to values(j)
};

// A v = lambda v for a symmetric A; unit eigenvectors.
EigenPairs symmetric_eigen(const Eigen::MatrixXd& A);
// A v = lambda B v for symmetric A and symmetric positive-definite B; eigenvectors scaled so that
// V^T B V = I. Throws std::runtime_error when B is not positive definite.
EigenPairs generalized_symmetric_eigen(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B);

}  // namespace stats
