/*
 * Tests UMI clustering. seq_error_correction takes (UMI, read count) pairs and, for each UMI in
 * input order, returns its raw count, the reads credited to it and the parent it was merged into,
 * which is empty for a cluster root. Hand-written cases fix the rule. brute_force restates the
 * rule by comparing every pair, and random groups must match it. demultiplex_umi must give the
 * same clusters as a list of roots and a map from each UMI to its root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "mendix_resolve/MendixResolve.h"

namespace mendix_resolve {

// gtest uses this to print a CorrectedUmi in failure messages.
void PrintTo(const CorrectedUmi& c, std::ostream* os) {
    *os << "(" << c.umi << ", " << c.raw_read_count << ", " << c.mendix_read_count << ", '" << c.parent_umi << "')";
}

namespace {

// The expected output is listed in input order.
struct Case {
    const char* what;
    UmiCounts input;
    std::vector<CorrectedUmi> expected;
};

// As the cases show, b joins a when both have the same length, differ at exactly one position, and
// c_a ≥ 2 c_b - 1. For 9 and 5 this gives 9 ≥ 9, so b joins; for 8 and 5 it gives 8 < 9, so b
// stays. Equal counts are ordered by the smaller text.
TEST(SeqErrorCorrection, ClusteringRule) {
    const std::vector<Case> cases = {
        {"empty group", {}, {}},
        {"one UMI", {{"AAAA", 3}}, {{"AAAA", 3, 3, ""}}},
        {"equal singletons merge into the smaller text",
         {{"AAAT", 1}, {"AAAA", 1}},
         {{"AAAT", 1, 0, "AAAA"}, {"AAAA", 1, 2, ""}}},
        {"c_a = 2 c_b - 1 absorbs", {{"AAAA", 9}, {"AAAC", 5}}, {{"AAAA", 9, 14, ""}, {"AAAC", 5, 0, "AAAA"}}},
        {"c_a = 2 c_b - 2 does not", {{"AAAA", 8}, {"AAAC", 5}}, {{"AAAA", 8, 8, ""}, {"AAAC", 5, 5, ""}}},
        {"two substitutions apart stay apart", {{"AAAA", 50}, {"AACC", 1}}, {{"AAAA", 50, 50, ""}, {"AACC", 1, 1, ""}}},
        {"different lengths stay apart", {{"AAAA", 50}, {"AAA", 1}}, {{"AAAA", 50, 50, ""}, {"AAA", 1, 1, ""}}},
        {"absorption passes through an absorbed UMI, parents stay flat",
         {{"AACC", 1}, {"AAAC", 3}, {"AAAA", 100}},
         {{"AACC", 1, 0, "AAAA"}, {"AAAC", 3, 0, "AAAA"}, {"AAAA", 100, 104, ""}}},
        {"the most abundant is processed first",
         {{"AAAT", 2}, {"AAAA", 3}, {"AAAG", 10}},
         {{"AAAT", 2, 0, "AAAG"}, {"AAAA", 3, 0, "AAAG"}, {"AAAG", 10, 15, ""}}},
        {"a UMI taken by an earlier cluster is not taken again",
         {{"TAAA", 4}, {"AAAA", 2}, {"CAAA", 4}},
         {{"TAAA", 4, 4, ""}, {"AAAA", 2, 0, "CAAA"}, {"CAAA", 4, 6, ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(seq_error_correction(c.input), c.expected) << c.what;
}

TEST(SeqErrorCorrection, RefusesRepeatedUmisAndNegativeCounts) {
    // Repeated UMIs are refused, empty ones included, and so is a negative count.
    EXPECT_THROW(seq_error_correction({{"AAAA", 1}, {"AAAA", 2}}), std::invalid_argument);
    EXPECT_THROW(seq_error_correction({{"", 1}, {"", 2}}), std::invalid_argument);
    EXPECT_THROW(seq_error_correction({{"AAAA", -1}}), std::invalid_argument);
    UmiCounts many;
    for (int i = 0; i < 100; ++i) many.push_back({"U" + std::to_string(i), 1});
    // The second U7 comes 93 entries after the first, so finding the repeat cannot depend on the
    // two entries lying next to each other.
    many.push_back({"U7", 4});
    EXPECT_THROW(seq_error_correction(many), std::invalid_argument);
}

// Reference: the same rule with every pair compared and the neighbours of a member taken in
// input order.
std::vector<CorrectedUmi> brute_force(const UmiCounts& counts) {
    const std::size_t n = counts.size();
    auto adjacent = [&](std::size_t a, std::size_t b) {
        // Two UMIs are adjacent only if they have the same length and differ at exactly one
        // position.
        if (counts[a].first.size() != counts[b].first.size()) return false;
        int d = 0;
        for (std::size_t i = 0; i < counts[a].first.size(); ++i) d += counts[a].first[i] != counts[b].first[i];
        return d == 1;
    };
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Negating the count sorts high counts first. Ties then go by ascending text.
        return std::make_pair(-counts[a].second, counts[a].first) < std::make_pair(-counts[b].second, counts[b].first);
    });
    // A parent of -1 means the UMI is not yet claimed. A root is its own parent.
    std::vector<long> parent(n, -1);
    for (std::size_t root : order) {
        if (parent[root] >= 0) continue;
        parent[root] = static_cast<long>(root);
        std::vector<std::size_t> queue{root};
        // The queue grows while it is walked, so each absorbed member can absorb its own
        // neighbours. The test compares that member's count, not the root's, yet every member is
        // recorded under the root. For example, AAAC (3) takes AACC (1), and both end up parented
        // to AAAA.
        for (std::size_t q = 0; q < queue.size(); ++q)
            for (std::size_t y = 0; y < n; ++y)
                if (parent[y] < 0 && adjacent(queue[q], y) && counts[queue[q]].second >= 2 * counts[y].second - 1) {
                    parent[y] = static_cast<long>(root);
                    queue.push_back(y);
                }
    }
    std::vector<CorrectedUmi> out;
    // A root's credited reads are the sum of the raw counts of every member, itself included. A
    // child gets 0 and the root's text.
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t reads = 0;
        for (std::size_t j = 0; j < n; ++j)
            if (parent[j] == static_cast<long>(i)) reads += counts[j].second;
        if (parent[i] == static_cast<long>(i))
            out.push_back({counts[i].first, counts[i].second, reads, ""});
        else
            out.push_back({counts[i].first, counts[i].second, 0, counts[parent[i]].first});
    }
    return out;
}

UmiCounts random_group(std::mt19937_64& rng, std::size_t wanted, int length) {
    std::set<std::string> seen;
    UmiCounts counts;
    while (counts.size() < wanted) {
        std::string umi;
        for (int i = 0; i < length; ++i) umi += "ACGT"[rng() % 4];
        if (!seen.insert(umi).second) continue;
        // About one UMI in three gets 1 to 40 reads and the rest get 1, which gives many ties and
        // many merges.
        const std::int64_t reads = rng() % 3 == 0 ? static_cast<std::int64_t>(rng() % 40 + 1) : 1;
        counts.push_back({umi, reads});
    }
    return counts;
}

TEST(SeqErrorCorrection, LargeGroupsMatchEveryPairComparison) {
    std::mt19937_64 rng(7);
    for (std::size_t size : {5u, 33u, 600u, 1500u}) {
        const UmiCounts counts = random_group(rng, size, 6);
        const auto corrected = seq_error_correction(counts);
        EXPECT_EQ(corrected, brute_force(counts)) << size << " UMIs";
        std::int64_t raw = 0, mendix = 0;
        for (const auto& c : corrected) {
            raw += c.raw_read_count;
            mendix += c.mendix_read_count;
        }
        // Clustering only moves reads between UMIs, so the totals must agree.
        EXPECT_EQ(raw, mendix);
    }
}

// Large groups of UMIs of several lengths, with N, an empty UMI, zero counts and many equal counts:
// the substitution tables must keep lengths apart and leave the order of ties to the UMI text.
TEST(SeqErrorCorrection, MixedLengthsMatchEveryPairComparison) {
    std::mt19937_64 rng(19);
    for (int trial = 0; trial < 20; ++trial) {
        // The empty UMI is placed in seen first, so no generated UMI repeats it. Counts run from 0
        // to 4.
        std::set<std::string> seen{""};
        UmiCounts counts{{"", static_cast<std::int64_t>(rng() % 3)}};
        while (counts.size() < 150) {
            std::string umi;
            for (std::size_t i = 0, length = 3 + rng() % 3; i < length; ++i) umi += "ACGN"[rng() % 4];
            if (seen.insert(umi).second) counts.push_back({umi, static_cast<std::int64_t>(rng() % 5)});
        }
        // Shuffling makes the input order differ from the processing order, so the output must
        // keep the input order.
        std::shuffle(counts.begin(), counts.end(), rng);
        EXPECT_EQ(seq_error_correction(counts), brute_force(counts)) << "trial " << trial;
    }
}

TEST(DemultiplexUmi, ParentsInChosenOrderAndAFlatMapOverEveryUmi) {
    // The processing order is AAAA (100), then AAAC, GGGG and TTTT (3 each, by text). AAAC is
    // already taken by AAAA, so the roots come out as AAAA, GGGG, TTTT.
    const auto [clusters, child_to_parent] =
        demultiplex_umi({{"AACC", 1}, {"GGGG", 3}, {"AAAC", 3}, {"AAAA", 100}, {"TTTT", 3}});
    EXPECT_EQ(clusters, (std::vector<std::string>{"AAAA", "GGGG", "TTTT"}));
    // Copying into a map makes the comparison independent of the map's own order.
    const std::map<std::string, std::string> sorted(child_to_parent.begin(), child_to_parent.end());
    EXPECT_EQ(sorted, (std::map<std::string, std::string>{
                          {"AAAA", "AAAA"}, {"AAAC", "AAAA"}, {"AACC", "AAAA"}, {"GGGG", "GGGG"}, {"TTTT", "TTTT"}}));
}

TEST(DemultiplexUmi, AgreesWithSeqErrorCorrection) {
    std::mt19937_64 rng(3);
    const UmiCounts counts = random_group(rng, 400, 5);
    const auto corrected = seq_error_correction(counts);
    const auto [clusters, child_to_parent] = demultiplex_umi(counts);
    // Each input UMI, root or child, must have an entry.
    ASSERT_EQ(child_to_parent.size(), counts.size());
    std::size_t parents = 0;
    for (const auto& c : corrected) {
        if (c.parent_umi.empty()) {
            ++parents;
            EXPECT_EQ(child_to_parent.at(c.umi), c.umi);
        } else {
            EXPECT_EQ(child_to_parent.at(c.umi), c.parent_umi);
            // A parent maps to itself, so every lookup reaches the root in one step.
            EXPECT_EQ(child_to_parent.at(c.parent_umi), c.parent_umi);
        }
    }
    EXPECT_EQ(clusters.size(), parents);
}

}  // namespace
}  // namespace mendix_resolve
