/*
 * Corrects the UMIs of one group by clustering them. cluster validates the input and lists every
 * pair one substitution apart, comparing all pairs for small groups or using masked-hash tables
 * for large ones. It packs those pairs into per-UMI neighbour lists, then grows clusters breadth
 * first from the most abundant UMI not yet taken. seq_error_correction and demultiplex_umi both
 * call cluster and differ only in how they report its parent indices. The edge, neighbour, order
 * and queue buffers live in a per-thread Workspace reused across calls, so only the results are
 * allocated afresh.
 */
#include "mendix_resolve/MendixResolve.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace mendix_resolve {

namespace {

// Groups up to this size compare every pair; larger ones use the substitution tables.
constexpr std::size_t kAllPairsLimit = 32;

// 0 for equal texts, 1 for texts one substitution apart, 2 for any other pair.
int substitutions(std::string_view a, std::string_view b) {
    // Texts of different lengths count as 2, so they are never neighbours; the scan stops at the
    // second difference.
    if (a.size() != b.size()) return 2;
    int differences = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && ++differences > 1) return 2;
    return differences;
}

// Neighbour lists (one substitution apart) of every UMI, as offsets into one flat list.
struct Neighbours {
    // Entries start[i] to start[i+1] of items are UMI i's neighbours, in ascending index.
    std::vector<std::size_t> start;  // size n + 1
    std::vector<std::size_t> items;
    std::pair<const std::size_t*, const std::size_t*> of(std::size_t i) const {
        return {items.data() + start[i], items.data() + start[i + 1]};
    }
};

using Edges = std::vector<std::pair<std::size_t, std::size_t>>;

// Buffers kept from one call to the next: most groups are small and calls are many.
struct Workspace {
    // Each buffer is cleared or overwritten where it is used, so only capacity carries from one
    // call to the next.
    Edges edges;
    Neighbours neighbours;
    std::vector<std::size_t> order, queue;
};

// Sorting groups the directed edges by source, and duplicates are dropped so a pair found twice is
// listed once. A prefix sum of per-source counts then gives the offsets. Example: n = 3 with edges
// (0,1), (1,0), (1,2), (2,1) counts [0,1,2,1], sums to [0,1,3,4], and of(1) is {0, 2}.
void from_edges(std::size_t n, Edges& edges, Neighbours& result) {
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    result.start.assign(n + 1, 0);
    for (const auto& e : edges) ++result.start[e.first + 1];
    std::partial_sum(result.start.begin(), result.start.end(), result.start.begin());
    result.items.clear();
    for (const auto& e : edges) result.items.push_back(e.second);
}

// Both directions are stored, since either UMI of the pair may be the member that absorbs the
// other.
void add_edge(Edges& edges, std::size_t a, std::size_t b) {
    edges.emplace_back(a, b);
    edges.emplace_back(b, a);
}

void repeated_umi(std::string_view umi) {
    throw std::invalid_argument("UMI '" + std::string(umi) + "' is given more than once");
}

// Records the edge between two UMIs one substitution apart; refuses a UMI given twice.
void compare_umis(const UmiCounts& counts, std::size_t a, std::size_t b, Edges& edges) {
    const int apart = substitutions(counts[a].first, counts[b].first);
    // Equal texts mean a repeated UMI and throw here, whichever search found the pair.
    if (apart == 0) repeated_umi(counts[a].first);
    if (apart == 1) add_edge(edges, a, b);
}

void neighbours_all_pairs(const UmiCounts& counts, Edges& edges) {
    for (std::size_t a = 0; a < counts.size(); ++a)
        for (std::size_t b = a + 1; b < counts.size(); ++b) compare_umis(counts, a, b, edges);
}

// Substitution tables: every UMI is entered once per position under the hash of its text with that
// position masked. UMIs one substitution apart share the entry of the position where they differ;
// candidates that share an entry are confirmed by comparing their texts.
void neighbours_by_tables(const UmiCounts& counts, Edges& edges) {
    // A polynomial hash in wrapping 64-bit arithmetic: byte p enters as its value + 1 times
    // base^(length−1−p), and subtracting that term leaves the hash with position p masked. Length
    // and position are part of the key, so only same-length UMIs masked at the same place meet; a
    // hash collision only costs a text comparison.
    constexpr std::uint64_t kBase = 0x100000001b3ULL;
    struct Entry {
        std::uint64_t masked_hash;
        std::uint32_t length;
        std::uint32_t position;
        std::size_t umi;
        auto key() const { return std::tie(masked_hash, length, position); }
    };
    std::vector<Entry> entries;
    std::vector<std::uint64_t> powers(1, 1);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const std::string& umi = counts[i].first;
        while (powers.size() < umi.size()) powers.push_back(powers.back() * kBase);
        std::uint64_t whole = 0;
        for (unsigned char c : umi) whole = whole * kBase + (static_cast<std::uint64_t>(c) + 1);
        for (std::size_t p = 0; p < umi.size(); ++p) {
            const std::uint64_t weight = powers[umi.size() - 1 - p];
            const std::uint64_t masked =
                whole - (static_cast<std::uint64_t>(static_cast<unsigned char>(umi[p])) + 1) * weight;
            entries.push_back({masked, static_cast<std::uint32_t>(umi.size()), static_cast<std::uint32_t>(p), i});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.masked_hash, a.length, a.position, a.umi) <
               std::tie(b.masked_hash, b.length, b.position, b.umi);
    });
    // Each run of equal keys is one table entry, and all its pairs are compared; two identical
    // non-empty UMIs share every entry and so throw in compare_umis.
    for (std::size_t begin = 0; begin < entries.size();) {
        std::size_t end = begin + 1;
        while (end < entries.size() && entries[end].key() == entries[begin].key()) ++end;
        for (std::size_t a = begin; a < end; ++a)
            for (std::size_t b = a + 1; b < end; ++b) compare_umis(counts, entries[a].umi, entries[b].umi, edges);
        begin = end;
    }
}

// Empty UMIs make no table entries and never meet in neighbours_by_tables, so a second empty UMI
// is refused here for either search.
void check_input(const UmiCounts& counts) {
    std::size_t empty_umis = 0;
    for (const auto& [umi, count] : counts) {
        if (count < 0) throw std::invalid_argument("UMI '" + umi + "' has a negative read count");
        if (umi.empty() && ++empty_umis > 1) repeated_umi(umi);
    }
}

// Parent index of every UMI (its own index for a parent), and the parents in the order chosen.
struct Clusters {
    std::vector<std::size_t> parent;
    std::vector<std::size_t> parents;
};

Clusters cluster(const UmiCounts& umi_counts) {
    check_input(umi_counts);
    const std::size_t n = umi_counts.size();
    // One Workspace per thread; the neighbours reference is bound before from_edges fills it.
    thread_local Workspace work;
    work.edges.clear();
    if (n <= kAllPairsLimit)
        neighbours_all_pairs(umi_counts, work.edges);
    else
        neighbours_by_tables(umi_counts, work.edges);
    const Neighbours& neighbours = work.neighbours;
    from_edges(n, work.edges, work.neighbours);

    std::vector<std::size_t>& order = work.order;
    order.resize(n);
    std::iota(order.begin(), order.end(), 0);
    // Descending count, ties by text in byte order, so roots are chosen the same way on every run.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (umi_counts[a].second != umi_counts[b].second) return umi_counts[a].second > umi_counts[b].second;
        return umi_counts[a].first < umi_counts[b].first;
    });

    constexpr std::size_t kUnassigned = static_cast<std::size_t>(-1);
    Clusters result;
    std::vector<std::size_t>& parent = result.parent;
    parent.assign(n, kUnassigned);
    std::vector<std::size_t>& queue = work.queue;
    // A UMI already absorbed is never a root and never moves to a later cluster. Absorbed UMIs
    // join the queue and absorb in turn, yet each gets the root as its parent, not the member that
    // reached it.
    for (std::size_t root : order) {
        if (parent[root] != kUnassigned) continue;
        parent[root] = root;
        result.parents.push_back(root);
        queue.assign(1, root);
        for (std::size_t next = 0; next < queue.size(); ++next) {
            const std::size_t member = queue[next];
            const std::int64_t member_count = umi_counts[member].second;
            auto [it, end] = neighbours.of(member);
            for (; it != end; ++it) {
                // Example: a member with 10 reads absorbs a neighbour with 5 (10 ≥ 9) but not one
                // with 6 (10 < 11); a neighbour with 0 reads gives −1 and is always absorbed.
                if (parent[*it] == kUnassigned && member_count >= 2 * umi_counts[*it].second - 1) {
                    parent[*it] = root;
                    queue.push_back(*it);
                }
            }
        }
    }
    return result;
}

}  // namespace

std::vector<CorrectedUmi> seq_error_correction(const UmiCounts& umi_counts) {
    const Clusters clusters = cluster(umi_counts);
    const std::vector<std::size_t>& parent = clusters.parent;
    // Each UMI adds its reads to its root's slot, so a root's entry ends as its cluster's total.
    std::vector<std::int64_t> cluster_reads(umi_counts.size(), 0);
    for (std::size_t i = 0; i < umi_counts.size(); ++i) cluster_reads[parent[i]] += umi_counts[i].second;

    std::vector<CorrectedUmi> result;
    result.reserve(umi_counts.size());
    for (std::size_t i = 0; i < umi_counts.size(); ++i) {
        const auto& [umi, count] = umi_counts[i];
        // parent[i] == i marks a root. Example: a root with 10 reads that absorbed UMIs with 3 and
        // 1 reports 14, and those two report 0.
        if (parent[i] == i)
            result.push_back({umi, count, cluster_reads[i], {}});
        else
            result.push_back({umi, count, 0, umi_counts[parent[i]].first});
    }
    return result;
}

std::pair<std::vector<std::string>, ChildToParent> demultiplex_umi(const UmiCounts& umi_counts) {
    const auto [parent, parents] = cluster(umi_counts);
    std::pair<std::vector<std::string>, ChildToParent> result;
    result.first.reserve(parents.size());
    for (std::size_t p : parents) result.first.push_back(umi_counts[p].first);
    result.second.reserve(umi_counts.size());
    // Every input UMI becomes a key, roots included; the keys are distinct because cluster threw
    // on any repeat.
    for (std::size_t i = 0; i < parent.size(); ++i)
        result.second.emplace(umi_counts[i].first, umi_counts[parent[i]].first);
    return result;
}

}  // namespace mendix_resolve
