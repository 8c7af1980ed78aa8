/*
 * Chooses the dynamic FRiP threshold. Landmark rows are a seeded random sample of up to 200 rows,
 * joined with the 100 rows with most fragments and the 100 with most sites in peaks. The landmarks
 * are split into two clusters by average-linkage clustering of the cosine distances between their
 * (fragments, sites in peaks) vectors, and the cluster with the higher mean FRiP is the cell
 * cluster. Each other row takes the majority label of its 11 nearest landmarks, found by angle
 * through LandmarkIndex and voted in chunks on worker threads. The threshold is the lowest FRiP in
 * the cell cluster. is_landmark and cluster_FRiP are written back to the table.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <thread>

#include "Internal.h"
#include "stats/ArrayRules.h"
#include "stats/Clustering.h"
#include "stats/Random.h"

namespace nucleisift {

namespace {

constexpr std::size_t kRandomLandmarks = 200;
constexpr std::size_t kTopLandmarks = 100;
constexpr std::size_t kNeighbours = 11;
// Processors left free when no thread count is requested. See vote_thread_count.
constexpr unsigned kProcessorsKept = 5;

// Landmarks ordered by the angle of their (fragments, sites in peaks) vector. With non-negative
// counts the cosine distance of two vectors grows with the angle between them, so the nearest
// landmarks of a row are found by walking out from its angle in both directions.
class LandmarkIndex {
public:
    // A zero vector has no angle, so such landmarks are kept apart. by_angle_ is sorted by angle
    // and then by landmark number, which the tie order in nearest relies on.
    explicit LandmarkIndex(const std::vector<std::pair<double, double>>& landmarks) {
        for (std::size_t i = 0; i < landmarks.size(); ++i) {
            const auto [x, y] = landmarks[i];
            if (x == 0 && y == 0)
                zero_.push_back(i);
            else
                by_angle_.push_back({std::atan2(y, x), i});
        }
        std::sort(by_angle_.begin(), by_angle_.end());
    }

    std::vector<std::size_t> nearest(std::pair<double, double> query, std::size_t k) const {
        std::vector<std::size_t> out;
        // Indices 0..k-1 are returned. With no distinction by distance, the lowest landmark
        // numbers come first.
        if (query.first == 0 && query.second == 0) {  // at distance 1 from every landmark
            for (std::size_t i = 0; i < std::min(k, by_angle_.size() + zero_.size()); ++i) out.push_back(i);
            return out;
        }
        const double t = std::atan2(query.second, query.first);
        // right is the first landmark at an angle not below the query's; left walks down from it.
        std::size_t right = static_cast<std::size_t>(
            std::lower_bound(by_angle_.begin(), by_angle_.end(), std::pair<double, std::size_t>{t, 0}) -
            by_angle_.begin());
        std::size_t left = right;  // by_angle_[left - 1] is the next on the left
        bool zeros_taken = false;
        std::vector<std::size_t> group;
        while (out.size() < k) {
            const double dl = left > 0 ? t - by_angle_[left - 1].first : kInfinity;
            const double dr = right < by_angle_.size() ? by_angle_[right].first - t : kInfinity;
            // A zero landmark is at cosine distance 1, which equals the distance of an orthogonal
            // vector. For non-negative counts this is an angle gap of pi/2, so zero landmarks
            // enter the order at that point, all at once.
            const double dz = zeros_taken || zero_.empty() ? kInfinity : M_PI / 2;
            const double d = std::min({dl, dr, dz});
            // All landmarks are used up, so fewer than k are returned when there are fewer than k
            // landmarks.
            if (d == kInfinity) break;
            group.clear();
            // Sides at the same gap are merged, and each side yields its whole run of equal
            // angles. All landmarks at one distance are then sorted together by number.
            if (dl == d) {
                const double angle = by_angle_[left - 1].first;
                while (left > 0 && by_angle_[left - 1].first == angle) group.push_back(by_angle_[--left].second);
            }
            if (dr == d) {
                const double angle = by_angle_[right].first;
                while (right < by_angle_.size() && by_angle_[right].first == angle)
                    group.push_back(by_angle_[right++].second);
            }
            if (dz == d) {
                group.insert(group.end(), zero_.begin(), zero_.end());
                zeros_taken = true;
            }
            std::sort(group.begin(), group.end());  // equal distances: lower landmark first
            out.insert(out.end(), group.begin(), group.end());
        }
        // The last group may overshoot k and is cut here, which keeps the lower-numbered landmarks
        // of a tie.
        if (out.size() > k) out.resize(k);
        return out;
    }

private:
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, std::size_t>> by_angle_;
    std::vector<std::size_t> zero_;
};

// The sort is stable, so tied counts keep the lower row first. A table shorter than how_many
// returns every row.
std::vector<std::size_t> top_rows(const std::vector<std::int32_t>& counts, std::size_t how_many) {
    std::vector<std::size_t> order(counts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    order.resize(std::min(how_many, order.size()));
    return order;
}

std::pair<double, double> counts_of(const CellTable& table, std::size_t row) {
    return {static_cast<double>(table.fragments[row]), static_cast<double>(table.transposase_sites_in_peaks[row])};
}

// Labels of the non-landmark rows (in table order) by the vote of their nearest landmarks,
// chunks of consecutive rows on separate threads.
std::vector<int> vote_non_landmarks(const CellTable& table, const std::vector<std::size_t>& non_landmarks,
                                    const LandmarkIndex& index, const std::vector<int>& landmark_labels,
                                    std::size_t threads) {
    std::vector<int> result(non_landmarks.size());
    // The widths split the non-landmarks into consecutive chunks. begin accumulates them, so chunk
    // c covers result[begin, begin + width).
    const std::vector<std::size_t> widths = stats::array_split_widths(non_landmarks.size(), threads);
    // Each chunk stores its own exception, because an exception escaping a std::thread function
    // would call std::terminate.
    std::vector<std::exception_ptr> errors(widths.size());
    std::vector<std::thread> workers;
    workers.reserve(widths.size());
    std::size_t begin = 0;
    // A thread that cannot start fails the vote, once the threads already started have ended.
    const auto join_all = [&workers] {
        for (auto& worker : workers) worker.join();
    };
    try {
        for (std::size_t c = 0; c < widths.size(); ++c) {
            // c and begin are captured by value because begin advances for the next chunk. The
            // other captures outlive the threads, since every thread is joined before return.
            workers.emplace_back([&, c, begin, width = widths[c]] {
                try {
                    Eigen::MatrixXi labels(static_cast<Eigen::Index>(kNeighbours), static_cast<Eigen::Index>(width));
                    for (std::size_t j = 0; j < width; ++j) {
                        const auto nearest = index.nearest(counts_of(table, non_landmarks[begin + j]), kNeighbours);
                        for (std::size_t i = 0; i < kNeighbours; ++i)
                            labels(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
                                landmark_labels[nearest[i]];
                    }
                    // Chunks write disjoint slices of result and their own errors slot, so no lock
                    // is needed.
                    const std::vector<int> chunk = decide_clust_FRiP_for_non_landmarks(labels);
                    std::copy(chunk.begin(), chunk.end(), result.begin() + static_cast<std::ptrdiff_t>(begin));
                } catch (...) {
                    errors[c] = std::current_exception();
                }
            });
            begin += widths[c];
        }
    } catch (...) {
        join_all();
        throw;
    }
    join_all();
    // Only the first failing chunk's exception, in chunk order, is rethrown, and only after all
    // threads have ended.
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return result;
}

}  // namespace

std::vector<std::vector<std::size_t>> nearest_landmarks(const std::vector<std::pair<double, double>>& landmarks,
                                                        const std::vector<std::pair<double, double>>& queries,
                                                        std::size_t k) {
    const LandmarkIndex index(landmarks);
    std::vector<std::vector<std::size_t>> out;
    out.reserve(queries.size());
    for (const auto& q : queries) out.push_back(index.nearest(q, k));
    return out;
}

// A positive request is used as given. Otherwise the count is the processors minus 5, or 0 when
// there are 5 or fewer. The result is capped at num_cell and raised to at least 1. Example:
// request 0, 16 processors, 1000 rows gives 11; a reported 0 processors gives 1.
std::size_t vote_thread_count(int requested, std::size_t num_cell) {
    std::size_t threads = requested > 0 ? static_cast<std::size_t>(requested) : 0;
    if (requested <= 0) {
        const unsigned processors = std::thread::hardware_concurrency();
        threads = processors > kProcessorsKept ? processors - kProcessorsKept : 0;
    }
    threads = std::min(threads, num_cell);
    return std::max<std::size_t>(threads, 1);
}

// Each column holds one row's neighbour labels. Every label that reaches the highest count is
// appended, in order of first appearance. With two labels and eleven votes, one label always wins.
std::vector<int> decide_clust_FRiP_for_non_landmarks(const Eigen::MatrixXi& subtask_decide_clust_FRiP) {
    std::vector<int> result;
    for (Eigen::Index col = 0; col < subtask_decide_clust_FRiP.cols(); ++col) {
        std::vector<std::pair<int, int>> freq;  // label -> count, in order of first appearance
        for (Eigen::Index row = 0; row < subtask_decide_clust_FRiP.rows(); ++row) {
            const int label = subtask_decide_clust_FRiP(row, col);
            auto it = std::find_if(freq.begin(), freq.end(), [&](const auto& f) { return f.first == label; });
            if (it == freq.end())
                freq.push_back({label, 1});
            else
                ++it->second;
        }
        int max_freq = 0;
        for (const auto& f : freq) max_freq = std::max(max_freq, f.second);
        for (const auto& f : freq)
            if (f.second == max_freq) result.push_back(f.first);
    }
    return result;
}

float choose_FRiP_threshold(CellTable& table, const Seams& seams) {
    const std::size_t num_cell = table.size();
    // Tables with fewer than 200 rows make every row a sampled landmark.
    const std::size_t num_landmark_cells = num_cell < kRandomLandmarks ? num_cell : kRandomLandmarks;
    // The seed is fixed, so the same table always gets the same landmarks and the same threshold.
    stats::Random random(RANDOM_SEED);
    std::vector<bool> is_landmark(num_cell, false);
    for (std::size_t row : random.sample_without_replacement(num_cell, num_landmark_cells)) is_landmark[row] = true;
    // The three selections are merged through the flags, so a row picked more than once counts
    // once. There are at most 400 landmarks.
    for (std::size_t row : top_rows(table.fragments, kTopLandmarks)) is_landmark[row] = true;
    for (std::size_t row : top_rows(table.transposase_sites_in_peaks, kTopLandmarks)) is_landmark[row] = true;

    std::vector<std::size_t> landmarks, non_landmarks;
    for (std::size_t row = 0; row < num_cell; ++row) (is_landmark[row] ? landmarks : non_landmarks).push_back(row);
    Eigen::MatrixXd vectors(static_cast<Eigen::Index>(landmarks.size()), 2);
    std::vector<std::pair<double, double>> landmark_counts;
    for (std::size_t i = 0; i < landmarks.size(); ++i) {
        landmark_counts.push_back(counts_of(table, landmarks[i]));
        vectors(static_cast<Eigen::Index>(i), 0) = landmark_counts.back().first;
        vectors(static_cast<Eigen::Index>(i), 1) = landmark_counts.back().second;
    }
    const std::vector<int> landmark_labels = stats::agglomerative_average(stats::cosine_distances(vectors), 2);

    std::vector<float> frip_of[2];
    for (std::size_t i = 0; i < landmarks.size(); ++i)
        frip_of[landmark_labels[i]].push_back(table.fraction_transposase_sites_in_peaks[landmarks[i]]);
    // A cluster whose FRiP values are all NaN has a NaN mean. The comparison is then false, and
    // cluster 1 becomes the cell cluster.
    const float mean0 = detail::float32_mean(frip_of[0]), mean1 = detail::float32_mean(frip_of[1]);
    const int cell_cluster_FRiP = mean0 > mean1 ? 0 : 1;

    // The -1 entries are placeholders: every row is either a landmark or a voted non-landmark, so
    // all of them are overwritten below.
    std::vector<int> cluster_FRiP(num_cell, -1);
    for (std::size_t i = 0; i < landmarks.size(); ++i) cluster_FRiP[landmarks[i]] = landmark_labels[i];
    const std::vector<int> votes = vote_non_landmarks(table, non_landmarks, LandmarkIndex(landmark_counts),
                                                      landmark_labels, vote_thread_count(seams.vote_threads, num_cell));
    for (std::size_t j = 0; j < non_landmarks.size(); ++j) cluster_FRiP[non_landmarks[j]] = votes[j];

    float threshold = std::nanf("");
    for (std::size_t row = 0; row < num_cell; ++row) {
        const float frip = table.fraction_transposase_sites_in_peaks[row];
        // !(frip >= threshold) is true while threshold is still NaN, so the first present FRiP is
        // taken and then the minimum is kept. With no present FRiP in the cell cluster, NaN is
        // returned.
        if (cluster_FRiP[row] == cell_cluster_FRiP && !std::isnan(frip) && !(frip >= threshold)) threshold = frip;
    }
    // The table columns are written only after every step above has succeeded.
    table.is_landmark = std::move(is_landmark);
    table.cluster_FRiP = std::move(cluster_FRiP);
    return threshold;
}

}  // namespace nucleisift
