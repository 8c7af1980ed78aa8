/*
 * Computes cosine distances between sets of rows and clusters rows bottom-up by average linkage.
 * The clustering keeps a working copy of the distance matrix in which each cluster lives at the
 * row of its lowest member. It also caches each row's nearest active neighbour, so a merge
 * rewrites one row and column and rescans only rows whose cached neighbour changed. Final labels
 * are renumbered by order of first appearance.
 */
#include "stats/Clustering.h"

#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace stats {

namespace {
Eigen::MatrixXd normalized_rows(const Eigen::MatrixXd& M) {
    Eigen::MatrixXd out = M;
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
        const double norm = M.row(i).norm();
        // Zero rows stay zero, so their dot products are 0 and their distances 1.
        if (norm > 0) out.row(i) /= norm;
    }
    return out;
}
}  // namespace

Eigen::MatrixXd cosine_distances(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
    if (A.cols() != B.cols()) throw std::invalid_argument("cosine_distances: rows of different lengths");
    Eigen::MatrixXd d = 1.0 - (normalized_rows(A) * normalized_rows(B).transpose()).array();
    // Rounding can push a dot product of unit rows slightly past ±1, and the clip keeps distances
    // inside [0, 2].
    return d.cwiseMax(0.0).cwiseMin(2.0);
}

Eigen::MatrixXd cosine_distances(const Eigen::MatrixXd& A) {
    Eigen::MatrixXd d = cosine_distances(A, A);
    // A row's distance to itself can come out as a tiny rounding residue, and a zero row's as 1;
    // both are forced to 0.
    d.diagonal().setZero();
    return d;
}

std::vector<int> agglomerative_average(const Eigen::MatrixXd& distances, int n_clusters) {
    const Eigen::Index n = distances.rows();
    if (distances.cols() != n) throw std::invalid_argument("agglomerative clustering needs a square distance matrix");
    if (n_clusters < 1 || n_clusters > n)
        throw std::invalid_argument("cannot form " + std::to_string(n_clusters) + " clusters from " +
                                    std::to_string(n) + " samples");
    Eigen::MatrixXd D = distances;
    std::vector<int> owner(static_cast<std::size_t>(n));  // cluster (by its representative row) of each row
    std::iota(owner.begin(), owner.end(), 0);
    std::vector<double> size(static_cast<std::size_t>(n), 1.0);
    std::vector<bool> active(static_cast<std::size_t>(n), true);
    std::vector<Eigen::Index> nn(static_cast<std::size_t>(n), -1);
    std::vector<double> nn_d(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
    // Rescans row i for its nearest active other row. Strict < keeps the lowest index on ties, and
    // a row with no active neighbour is left at -1 and infinity.
    auto refresh = [&](Eigen::Index i) {
        nn[i] = -1;
        nn_d[i] = std::numeric_limits<double>::infinity();
        for (Eigen::Index j = 0; j < n; ++j) {
            if (j == i || !active[j]) continue;
            if (D(i, j) < nn_d[i]) {
                nn_d[i] = D(i, j);
                nn[i] = j;
            }
        }
    };
    for (Eigen::Index i = 0; i < n; ++i) refresh(i);
    for (Eigen::Index remaining = n; remaining > n_clusters; --remaining) {
        Eigen::Index best = -1;
        for (Eigen::Index i = 0; i < n; ++i)
            if (active[i] && nn[i] >= 0 && (best < 0 || nn_d[i] < nn_d[best])) best = i;
        // The lower index a survives and holds the merged cluster, so every representative is the
        // lowest row of its cluster.
        const Eigen::Index a = std::min(best, nn[best]), b = std::max(best, nn[best]);
        for (Eigen::Index k = 0; k < n; ++k) {
            if (!active[k] || k == a || k == b) continue;
            // This is the average-linkage update weighted by cluster sizes: sizes 1 and 2 at
            // distances 0.3 and 0.6 give (0.3 + 1.2) / 3 = 0.5.
            D(a, k) = D(k, a) = (size[a] * D(a, k) + size[b] * D(b, k)) / (size[a] + size[b]);
        }
        size[a] += size[b];
        active[b] = false;
        for (auto& o : owner)
            if (o == b) o = static_cast<int>(a);
        for (Eigen::Index k = 0; k < n; ++k) {
            if (!active[k]) continue;
            // Distances to a may have grown, so rows that pointed at a or b rescan. Other rows
            // only compare the new distance, with ties going to the lower index.
            if (k == a || nn[k] == a || nn[k] == b) {
                refresh(k);
            } else if (D(k, a) < nn_d[k] || (D(k, a) == nn_d[k] && a < nn[k])) {
                nn_d[k] = D(k, a);
                nn[k] = a;
            }
        }
    }
    std::vector<int> label_of(static_cast<std::size_t>(n), -1);
    std::vector<int> labels(static_cast<std::size_t>(n));
    int next = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        int& l = label_of[owner[i]];
        // Labels follow the first row of each cluster in row order, so row 0 always gets label 0.
        if (l < 0) l = next++;
        labels[i] = l;
    }
    return labels;
}

}  // namespace stats
