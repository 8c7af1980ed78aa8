#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/Value.h"

// The FASTQ check ahead of Readforge: lanes from the read token of the file names (_R1_ or _R1., R2, I1, I2),
// library names from the file names, the bead edition of each lane (and for ATAC the index-read orientation)
// from a sample of its cell-label reads.
namespace readvetter {

// How many cell-label reads of a lane decide its edition.
inline constexpr size_t SAMPLE_READS = 10000;
// An R2 longer than this asks for the long-read aligner.
inline constexpr size_t LONG_READ_LENGTH = 650;

// Checks the files and returns (summary, lane records). A lane record holds "library", "R1", "R2",
// for ATAC "IndexPair" and the index file under that name, "beadVersion" and "indexReadOrientation".
// Writes "fastq_read_pairs.json" (the read-pair list Readforge reads with --pipeline) and, when
// `check_for_long_reads`, "use_star_long.json". Throws std::invalid_argument naming the file at fault.
std::pair<support::Dict, std::vector<support::Dict>> check_fastqs(const std::vector<std::string>& reads,
                                                                  const std::string& assay, int64_t threads,
                                                                  bool check_for_long_reads);

// The number of FASTQ records of a read file, read to its end; throws std::invalid_argument naming the file (and the
// record and line) when it cannot be read as FASTQ.
uint64_t count_fastq_records(const std::string& path);

// The run name: `run_name` when given, else the library name of the first read file; written to
// "run_name.json" and returned.
std::string write_run_name_json(const std::string& run_name, const std::string& reads);

}  // namespace readvetter
