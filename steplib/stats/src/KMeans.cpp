/*
 * Clusters rows by weighted k-means. seed_centers draws starting centres by weighted k-means++
 * from one seeded Random stream. kmeans then alternates assigning each row to its nearest centre
 * with moving each centre to the weighted mean of its rows. All randomness comes from that stream,
 * so equal seed, data and weights give equal centres and labels.
 */
#include "stats/KMeans.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "SampleWeights.h"
#include "stats/Random.h"

namespace stats {

namespace {

Eigen::MatrixXd seed_centers(const Eigen::MatrixXd& X, int k, const std::vector<double>& w, Random& random) {
    const Eigen::Index n = X.rows();
    Eigen::MatrixXd centers(k, X.cols());
    // The first centre is drawn in proportion to the sample weights alone.
    std::size_t first = random.weighted_index(w);
    centers.row(0) = X.row(static_cast<Eigen::Index>(first));
    std::vector<double> nearest(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) nearest[i] = (X.row(i) - centers.row(0)).squaredNorm();
    for (int c = 1; c < k; ++c) {
        std::vector<double> draw(static_cast<std::size_t>(n));
        double total = 0;
        // Each later centre is drawn in proportion to weight times squared distance to the nearest
        // chosen centre. Rows far from all centres are favoured, and rows on a chosen centre have
        // zero chance while any positive-weight row lies elsewhere.
        for (Eigen::Index i = 0; i < n; ++i) total += draw[i] = w[i] * nearest[i];
        // When every weighted distance is zero, for example when all rows sit on chosen centres,
        // the draw falls back to the weights.
        const std::size_t pick = total > 0 ? random.weighted_index(draw) : random.weighted_index(w);
        centers.row(c) = X.row(static_cast<Eigen::Index>(pick));
        for (Eigen::Index i = 0; i < n; ++i)
            nearest[i] = std::min(nearest[i], (X.row(i) - centers.row(c)).squaredNorm());
    }
    return centers;
}

int nearest_center(const Eigen::MatrixXd& centers, const Eigen::RowVectorXd& x) {
    int best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (int c = 0; c < centers.rows(); ++c) {
        const double d = (centers.row(c) - x).squaredNorm();
        // Strict < leaves a tie with the lowest centre index.
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    return best;
}

}  // namespace

KMeansResult kmeans(const Eigen::MatrixXd& X, int k, std::uint64_t seed, const std::vector<double>& weights,
                    int max_iter) {
    const Eigen::Index n = X.rows();
    if (k < 1) throw std::invalid_argument("kmeans: the number of clusters must be at least 1");
    if (n < k)
        throw std::invalid_argument("kmeans: n_samples=" + std::to_string(n) +
                                    " should be >= n_clusters=" + std::to_string(k));
    if (!X.allFinite()) throw std::invalid_argument("kmeans: the data hold NaN or infinite values");
    const std::vector<double> w = detail::sample_weights(weights, n, "kmeans");
    Random random(seed);
    KMeansResult result;
    result.centers = seed_centers(X, k, w, random);
    // Labels start at -1 so the first assignment pass always counts as a change.
    result.labels.assign(static_cast<std::size_t>(n), -1);
    for (int iter = 1; iter <= max_iter; ++iter) {
        bool changed = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            const int label = nearest_center(result.centers, X.row(i));
            changed = changed || label != result.labels[i];
            result.labels[i] = label;
        }
        result.iterations = iter;
        // Stopping before the update leaves centres that match the final labels, and iterations
        // counts assignment passes.
        if (!changed) break;
        Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(k, X.cols());
        Eigen::VectorXd mass = Eigen::VectorXd::Zero(k);
        for (Eigen::Index i = 0; i < n; ++i) {
            sums.row(result.labels[i]) += w[i] * X.row(i);
            mass(result.labels[i]) += w[i];
        }
        for (int c = 0; c < k; ++c)
            if (mass(c) > 0) result.centers.row(c) = sums.row(c) / mass(c);
    }
    return result;
}

}  // namespace stats
