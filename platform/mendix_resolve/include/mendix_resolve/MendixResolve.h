#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Mendix UMI correction of one group of reads (one cell and bioproduct, or one cell and chain).
//
// Clustering rule: UMIs are taken from the most abundant down (equal counts by UMI text in byte
// order). Each UMI not yet absorbed starts a cluster of its own and becomes its parent. The cluster
// grows through UMIs one substitution apart: a member with count c_a absorbs a neighbour with
// count c_b that belongs to no cluster yet when c_a >= 2 * c_b - 1. Every absorbed UMI is recorded
// under the cluster's parent (flat, never a chain of parents).
namespace mendix_resolve {

// UMI -> number of reads, in the caller's order. Keys must be distinct.
using UmiCounts = std::vector<std::pair<std::string, std::int64_t>>;

// One input UMI after correction.
struct CorrectedUmi {
    std::string umi;                  // the input UMI, unchanged
    std::int64_t raw_read_count = 0;  // its reads before correction
    // A parent: its own reads plus those of every UMI it absorbed. An absorbed UMI: 0.
    std::int64_t mendix_read_count = 0;
    std::string parent_umi;  // empty for a parent, else the parent that absorbed it
    bool operator==(const CorrectedUmi&) const = default;
};

// One record per input UMI, in input order. Throws std::invalid_argument for a repeated UMI or a
// negative count.
std::vector<CorrectedUmi> seq_error_correction(const UmiCounts& umi_counts);

// The parents (in the order they were chosen: most abundant first) and a map that sends every
// input UMI to its parent; a parent maps to itself.
using ChildToParent = std::unordered_map<std::string, std::string>;
std::pair<std::vector<std::string>, ChildToParent> demultiplex_umi(const UmiCounts& umi_counts);

}  // namespace mendix_resolve
