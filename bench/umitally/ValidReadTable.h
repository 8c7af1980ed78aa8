#pragma once

#include <cstdint>
#include <string>

// A gene-sorted valid-read table of the size of one real part: genes with Zipf-like read counts,
// a few epitag bioproducts with noise and real molecules, reads spread over the cells, and one
// UMI substitution in some reads.
struct ValidReadTableSpec {
    std::uint64_t reads = 20'000'000;
    std::uint32_t genes = 20'000;
    std::uint32_t epitags = 20;
    std::uint64_t epitag_reads = 2'000'000;  // part of `reads`
    std::uint32_t cells = 5'000;
    std::uint64_t seed = 17;
};

// Writes the table gzip-compressed to `path` (lines "cell,UMI,gene,AbUMI").
void write_valid_read_table(const ValidReadTableSpec& spec, const std::string& path);
