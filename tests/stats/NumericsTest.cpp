/*
 * Checks numeric routines on small hand-worked inputs: linearly interpolated percentiles, cosine
 * distances, average-linkage clustering of a distance matrix, Brent minimisation inside a bracket,
 * and symmetric and generalized eigen decompositions. Error cases sit beside each: empty input,
 * too many clusters, a bracket whose middle is not lowest, and a second matrix that is not
 * positive definite.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "stats/Clustering.h"
#include "stats/LinearAlgebra.h"
#include "stats/Minimize.h"
#include "stats/Percentile.h"

using namespace stats;

TEST(Percentile, LinearInterpolationBetweenRanks) {
    const std::vector<double> v = {4, 1, 3, 2};  // sorted 1 2 3 4
    EXPECT_EQ(percentile(v, 0), 1.0);
    EXPECT_EQ(percentile(v, 100), 4.0);
    // Four values put the rank index at p / 100 times 3: 50 gives 1.5, halfway between 2 and 3.
    EXPECT_DOUBLE_EQ(percentile(v, 50), 2.5);
    EXPECT_DOUBLE_EQ(percentile(v, 1), 1.03);   // index 0.03
    EXPECT_DOUBLE_EQ(percentile(v, 99), 3.97);  // index 2.97, taken from the upper end
    EXPECT_EQ(percentile({7.5}, 99), 7.5);
    EXPECT_TRUE(std::isnan(percentile({1, std::nan(""), 3}, 50)));
    // Interpolating between two -INFINITY ranks meets -inf minus -inf, which is NaN, so the result
    // is NaN rather than -inf.
    EXPECT_TRUE(std::isnan(percentile({-INFINITY, -INFINITY, 2}, 1)));
    EXPECT_EQ(percentile({-INFINITY, 1, 2}, 100), 2.0);
    EXPECT_THROW(percentile({}, 50), std::invalid_argument);
}

TEST(Clustering, CosineDistancesDependOnTheRatioOnly) {
    Eigen::MatrixXd A(3, 2);
    A << 1, 0, 10, 0, 1, 1;
    const Eigen::MatrixXd d = cosine_distances(A);
    EXPECT_EQ(d(0, 0), 0.0);
    EXPECT_NEAR(d(0, 1), 0.0, 1e-15);
    // Row 2 is at 45 degrees to row 0, so its distance is 1 minus cos 45 degrees.
    EXPECT_NEAR(d(0, 2), 1 - 1 / std::sqrt(2.0), 1e-12);
    Eigen::MatrixXd B(1, 2);
    B << 0, 3;
    // Row 1, (10, 0), is at right angles to (0, 3), so its cosine is 0 and its distance 1.
    EXPECT_NEAR(cosine_distances(A, B)(1, 0), 1.0, 1e-15);
}

TEST(Clustering, AverageLinkageOnHandComputedMatrix) {
    // Points on a line: 0, 1, 2.5, 10, 11. Average linkage joins {0,1}, then {0,1,2.5}, then {10,11}.
    const std::vector<double> p = {10, 0, 11, 1, 2.5};
    Eigen::MatrixXd D(5, 5);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) D(i, j) = std::fabs(p[i] - p[j]);
    // Labels appear numbered in order of each cluster's first row: 10 and 11 sit at rows 0 and 2
    // and take label 0.
    EXPECT_EQ(agglomerative_average(D, 2), (std::vector<int>{0, 1, 0, 1, 1}));
    EXPECT_EQ(agglomerative_average(D, 3), (std::vector<int>{0, 1, 0, 1, 2}));
    EXPECT_EQ(agglomerative_average(D, 5), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(agglomerative_average(D, 1), (std::vector<int>(5, 0)));
    // Average, not single linkage: 2.5 is 1.5 from 1 but its mean distance to {0, 1} is 2.0,
    // while 4.4 is 1.9 from 2.5 (single) -> joins {2.5} before {0, 1} grows.
    const std::vector<double> q = {0, 1, 2.5, 4.4};
    Eigen::MatrixXd E(4, 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) E(i, j) = std::fabs(q[i] - q[j]);
    EXPECT_EQ(agglomerative_average(E, 2), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_THROW(agglomerative_average(E, 5), std::invalid_argument);
}

TEST(Minimize, BrentFindsTheMinimumInsideTheBracket) {
    // f is 1.09 at 0, 1.04 at 0.5 and 1.49 at 1, so the middle point lies below both ends.
    auto r = minimize_brent([](double s) { return (s - 0.3) * (s - 0.3) + 1; }, 0.0, 0.5, 1.0);
    EXPECT_NEAR(r.x, 0.3, 1e-7);
    EXPECT_NEAR(r.fun, 1.0, 1e-12);
    // The overlap function of two unit circles whose centres are d apart: minimum 1 - d^2 / (4 tau^2).
    const double tau = 1.645;
    for (double distance : {3.0, 3.5}) {
        auto K = [&](double s) { return 1 - distance * distance * s * (1 - s) / (tau * tau); };
        auto m = minimize_brent(K, 0.0, 0.5, 1.0);
        // K is symmetric about s = 0.5, where s(1 - s) peaks at 1/4, giving 1 - d^2 / (4 tau^2).
        EXPECT_NEAR(m.fun, 1 - distance * distance / (4 * tau * tau), 1e-12);
    }
    // The middle value must lie below both ends: a constant equals them, and s at 0.5 lies above s
    // at 0.
    EXPECT_THROW(minimize_brent([](double) { return 1.0; }, 0.0, 0.5, 1.0), std::invalid_argument);
    EXPECT_THROW(minimize_brent([](double s) { return s; }, 0.0, 0.5, 1.0), std::invalid_argument);
}

TEST(LinearAlgebra, GeneralizedEigenvectorsAreScaledByTheSecondMatrix) {
    Eigen::MatrixXd A(2, 2), B(2, 2);
    A << 2.0, 0.3, 0.3, 1.0;
    B << 0.5, 0.1, 0.1, 0.8;
    const EigenPairs e = generalized_symmetric_eigen(A, B);
    // The eigenvectors are orthonormal under B and diagonalise A, with the eigenvalues in
    // ascending order.
    EXPECT_TRUE((e.vectors.transpose() * B * e.vectors).isApprox(Eigen::MatrixXd::Identity(2, 2), 1e-12));
    EXPECT_TRUE((e.vectors.transpose() * A * e.vectors).isApprox(Eigen::MatrixXd(e.values.asDiagonal()), 1e-12));
    EXPECT_LE(e.values(0), e.values(1));
    Eigen::MatrixXd notPd(2, 2);
    notPd << 1, 2, 2, 1;
    // This matrix has eigenvalues 3 and -1, so it is not positive definite.
    EXPECT_THROW(generalized_symmetric_eigen(A, notPd), std::runtime_error);
    const EigenPairs s = symmetric_eigen(Eigen::Vector2d(4.0, 1.0).asDiagonal());
    EXPECT_EQ(s.values(0), 1.0);
    EXPECT_EQ(s.values(1), 4.0);
}
