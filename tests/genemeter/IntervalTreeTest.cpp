/*
 * Checks the interval tree against a brute-force linear scan and pins down its boundary rules.
 * sortedHits turns hits into sorted (start, stop, value) tuples, so the tree's result order never
 * affects a comparison. The random test builds 40 trees from a fixed seed. Each query is compared
 * with a scan that counts both ends as inclusive. The smaller tests fix inclusive ends, the empty
 * tree and the reordering of reversed ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "IntervalTree.h"

namespace {

using Tree = IntervalTree<unsigned long, int>;

std::vector<std::tuple<unsigned long, unsigned long, int>> sortedHits(const Tree::interval_vector& hits) {
    std::vector<std::tuple<unsigned long, unsigned long, int>> out;
    for (const auto& hit : hits) out.emplace_back(hit.start, hit.stop, hit.value);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(IntervalTree, MatchesBruteForceOnRandomIntervals) {
    std::mt19937_64 random(12345);
    for (int round = 0; round < 40; ++round) {
        // Round 0 builds a tree with no intervals, so the empty case is always covered; every
        // other round draws 1 to 300 intervals.
        const size_t count = round == 0 ? 0 : 1 + random() % 300;
        const unsigned long span = 50 + random() % 2000;
        Tree::interval_vector intervals;
        for (size_t i = 0; i < count; ++i) {
            const unsigned long a = random() % span;
            // About one interval in four is a single point; the rest reach up to 199 past a.
            const unsigned long b = random() % 4 == 0 ? a : a + random() % 200;
            // The larger end is passed first, so every interval reaches the constructor reversed
            // or equal and the reordering is used throughout.
            intervals.emplace_back(b, a, static_cast<int>(i));  // reversed ends are put in order
        }
        // The copy is taken before the move, because the tree takes ownership of intervals.
        const Tree::interval_vector copy = intervals;
        const Tree tree(std::move(intervals));
        for (int query = 0; query < 200; ++query) {
            // Query starts run up to span + 199, so some queries lie beyond every interval.
            const unsigned long start = random() % (span + 200);
            const unsigned long stop = start + random() % 100;
            Tree::interval_vector expected;
            for (const auto& interval : copy) {
                if (interval.stop >= start && interval.start <= stop) expected.push_back(interval);
            }
            EXPECT_EQ(sortedHits(tree.findOverlapping(start, stop)), sortedHits(expected));
        }
    }
}

TEST(IntervalTree, OverlapIsInclusiveAtBothEnds) {
    Tree::interval_vector intervals;
    intervals.emplace_back(99, 199, 1);
    const Tree tree(std::move(intervals));
    // For 99..199, the query 199..300 touches the stop and 0..99 touches the start, so both hit;
    // 0..98 and 200..250 miss by one.
    EXPECT_EQ(tree.findOverlapping(199, 300).size(), 1u);
    EXPECT_EQ(tree.findOverlapping(0, 99).size(), 1u);
    EXPECT_TRUE(tree.findOverlapping(0, 98).empty());
    EXPECT_TRUE(tree.findOverlapping(200, 250).empty());
    EXPECT_TRUE(Tree().findOverlapping(0, 1000).empty());
}

TEST(IntervalTree, SmallerEndBecomesStart) {
    const Tree::interval interval(200, 100, 7);
    EXPECT_EQ(interval.start, 100u);
    EXPECT_EQ(interval.stop, 200u);
}

}  // namespace
