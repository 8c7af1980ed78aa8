/*
 * Orders a read table into (cell, chain) groups and corrects each group's UMIs.
 * apply_mendix_to_subpopulation() builds the group order and, per group, passes the sorted UMIs to
 * mendix(), which counts them, asks mendix_resolve::demultiplex_umi for parent UMIs and maps each
 * UMI to a view of its parent. The corrected UMIs are stored as FieldRefs into the table's arena,
 * so the result refers to text already held by the table.
 */
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "clonefold/Clonefold.h"
#include "mendix_resolve/MendixResolve.h"

namespace clonefold {

// umis must be sorted so equal UMIs are adjacent; each run becomes one (UMI, count) entry, so
// {"AAA", "AAA", "AAT"} gives {("AAA", 2), ("AAT", 1)}.
std::vector<std::string_view> mendix(const std::vector<std::string_view>& umis) {
    mendix_resolve::UmiCounts umi_counts;
    std::unordered_map<std::string_view, std::string_view> first_of;  // UMI text -> a view in `umis`
    for (std::string_view umi : umis) {
        if (!umi_counts.empty() && umi_counts.back().first == umi) {
            ++umi_counts.back().second;
            continue;
        }
        umi_counts.emplace_back(std::string(umi), 1);
        // Keeps the view of the first occurrence, so every corrected value points at the caller's
        // text and not at the strings in umi_counts.
        first_of.emplace(umi, umi);
    }
    auto [umi_clusters, child_to_parent_umi] = mendix_resolve::demultiplex_umi(umi_counts);
    // Cluster parents map to themselves, so every UMI, parent or child, has an entry.
    for (const std::string& parent_umi : umi_clusters) child_to_parent_umi[parent_umi] = parent_umi;

    std::unordered_map<std::string_view, std::string_view> corrected_of;
    for (const auto& [umi, count] : umi_counts) {
        const auto parent = child_to_parent_umi.find(umi);
        if (parent == child_to_parent_umi.end())
            throw std::logic_error("The Mendix correction left UMI '" + umi + "' unmapped");
        const auto view = first_of.find(parent->second);
        if (view == first_of.end())
            throw std::logic_error("The Mendix correction mapped UMI '" + umi + "' to '" + parent->second +
                                   "', which is not a UMI of the group");
        // If "AAT" was mapped to "AAA", both get the view of the first "AAA", and the three inputs
        // above yield three equal views.
        corrected_of.emplace(first_of.at(umi), view->second);
    }
    std::vector<std::string_view> corrected;
    corrected.reserve(umis.size());
    // Lookup is by text, so repeats of a UMI get the same corrected view.
    for (std::string_view umi : umis) corrected.push_back(corrected_of.at(umi));
    return corrected;
}

CorrectedTable apply_mendix_to_subpopulation(const ChainReadTable& table) {
    // Each row's (cell, chain) as one number, the chain by its rank among the file's chain types in byte order;
    // sorting (key, row) pairs keeps the input order of the reads within a group.
    std::unordered_map<std::string_view, std::uint32_t> chain_ids;
    std::vector<std::string_view> chains;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    keyed.reserve(table.rows.size());
    for (std::uint32_t row = 0; row < table.rows.size(); ++row) {
        const ChainRead& read = table.rows[row];
        // Rows without a chain type join no group and get no corrected UMI.
        if (read.chain_type.length == 0) continue;
        const auto [id, added] = chain_ids.try_emplace(table.text(read.chain_type), chains.size());
        if (added) chains.push_back(id->first);
        // Cell index in the high 32 bits and, for now, the chain's first-seen id in the low 32
        // bits.
        keyed.emplace_back(static_cast<std::uint64_t>(read.cell_index) << 32 | id->second, row);
    }
    std::vector<std::uint32_t> rank(chains.size());
    {
        std::vector<std::uint32_t> by_text(chains.size());
        std::iota(by_text.begin(), by_text.end(), 0u);
        std::sort(by_text.begin(), by_text.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return chains[a] < chains[b]; });
        // Example: chains first seen as "TRB" then "TRA" get ids 0 and 1 but ranks 1 and 0, so TRA
        // sorts before TRB within a cell whatever the input order.
        for (std::uint32_t at = 0; at < by_text.size(); ++at) rank[by_text[at]] = at;
    }
    for (auto& [key, row] : keyed) key = (key & ~std::uint64_t{0xffffffff}) | rank[key & 0xffffffff];
    // Pairs sort by key, then by row, so rows within a group keep their input order.
    std::sort(keyed.begin(), keyed.end());
    CorrectedTable corrected;
    corrected.order.reserve(keyed.size());
    for (const auto& entry : keyed) corrected.order.push_back(entry.second);

    corrected.corrected_umi.resize(corrected.order.size());
    std::vector<std::pair<std::string_view, std::size_t>> sorted;  // (UMI, corrected row)
    std::vector<std::string_view> umis;
    for (std::size_t begin = 0; begin < corrected.order.size();) {
        const ChainRead& first = table.rows[corrected.order[begin]];
        std::size_t end = begin + 1;
        while (end < keyed.size() && keyed[end].first == keyed[begin].first) ++end;
        corrected.groups.push_back(ReadGroup{first.cell_index, first.chain_type, begin, end});

        sorted.clear();
        for (std::size_t at = begin; at < end; ++at)
            sorted.emplace_back(table.text(table.rows[corrected.order[at]].umi), at);
        // Sorted stably by UMI text so mendix() sees equal UMIs adjacent; .second keeps each
        // read's position for writing back.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        umis.clear();
        for (const auto& entry : sorted) umis.push_back(entry.first);
        const std::vector<std::string_view> parents = mendix(umis);
        for (std::size_t i = 0; i < sorted.size(); ++i)
            corrected.corrected_umi[sorted[i].second] =
                FieldRef{static_cast<std::uint64_t>(parents[i].data() - table.arena.data()),
                         static_cast<std::uint32_t>(parents[i].size())};
        begin = end;
    }
    return corrected;
}

}  // namespace clonefold
