/*
 * Wraps Eigen's symmetric and generalised symmetric eigensolvers, turning solver failures into
 * exceptions.
 */
#include "stats/LinearAlgebra.h"

#include <stdexcept>

namespace stats {

EigenPairs symmetric_eigen(const Eigen::MatrixXd& A) {
    // Eigen's solver reads only the lower triangle of A and returns the eigenvalues in ascending
    // order.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(A);
    if (solver.info() != Eigen::Success) throw std::runtime_error("symmetric eigen-decomposition failed");
    return {solver.eigenvalues(), solver.eigenvectors()};
}

EigenPairs generalized_symmetric_eigen(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
    if (A.rows() != A.cols() || B.rows() != B.cols() || A.rows() != B.rows())
        throw std::invalid_argument("generalized eigenproblem: matrices of different or non-square shapes");
    // Factorising B first gives a specific error when B is not positive definite, before the
    // generalised solver runs.
    Eigen::LLT<Eigen::MatrixXd> llt(B);
    if (llt.info() != Eigen::Success)
        throw std::runtime_error("generalized eigenproblem: the second matrix is not positive definite");
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> solver(A, B, Eigen::ComputeEigenvectors | Eigen::Ax_lBx);
    if (solver.info() != Eigen::Success) throw std::runtime_error("generalized eigenproblem could not be solved");
    return {solver.eigenvalues(), solver.eigenvectors()};
}

}  // namespace stats
