#pragma once

#include <array>
#include <cstdint>
#include <string>

// Fragments of ATAC read pairs from a coordinate-sorted, indexed BAM: one line per
// (contig, start, end, cell barcode) with the number of read pairs behind it,
// "contig\tstart\tend\tbarcode\tcount\n".
namespace fragments {

struct Options {
    int min_mapq = 30;                             // both mates
    int nproc = 1;                                 // worker threads, each with its own file handle
    std::string cellbarcode = "CB";                // tag holding the cell barcode (type Z)
    std::string chromosomes;                       // pattern matched at the start of each contig name
    std::int64_t max_distance = 5000;              // longest fragment kept (inclusive)
    std::int64_t min_distance = 10;                // shortest fragment kept (inclusive)
    std::int64_t chunksize = 500000;               // about this many records per unit of work
    std::array<std::int64_t, 2> shifts = {4, -5};  // added to the forward mate's start, the reverse mate's end
};

// Pairs are matched by name; a pair counts when both mates are mapped with MAPQ >= min_mapq, are
// primary, pass QC, lie on one contig on opposite strands and carry the barcode tag. The fragment
// runs from the forward mate's start + shifts[0] to the reverse mate's end + shifts[1].
// Lines come in contig order, then position within a unit of work, the same for any nproc.
// The table is written under a temporary name and renamed when complete. Throws
// std::runtime_error naming the file for a missing, truncated, unsorted or unindexed BAM, an index older
// than the BAM (also when a read through it fails), and a BAM none of whose reads (among those that pass the other
// tests) carries the cell barcode tag; std::invalid_argument for a bad pattern.
void write_fragments(const std::string& bam_path, const std::string& output_path, const Options& options);

}  // namespace fragments
