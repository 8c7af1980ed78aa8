#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/Value.h"

// Peak calling on an ATAC run's fragment ends.
namespace summitscan {

// Contig name and length, in the order of the alignment header.
using ContigSizes = std::vector<std::pair<std::string, std::int64_t>>;

// The awk program that clamps each peak to [0, length of its contig].
std::string clamp_script(const ContigSizes& contig_sizes);

struct PeakCommands {
    std::string callpeak;
    std::string clamp;
    std::string bgzip;
    std::string tabix;
};
PeakCommands peak_commands(const std::string& run_name, const std::string& bed_fp, int threads,
                           const std::string& genome_size, const std::string& bp_shift, const std::string& bp_ext_size,
                           const std::string& scratch_dir, const std::string& script_path);

// Calls peaks on `bed_fp` into the folder "macs2_peaks", clamps them to the contigs and writes
// <run>_ATAC_Peaks.bed.gz with its tabix index; returns those two names. `threads` (bgzip)
// defaults to the processor count at each call. A peak on a contig without a length fails,
// naming the contig. The scratch folder and the clamping script are removed on every path.
std::vector<std::string> call_peaks(const std::string& run_name, const std::string& bed_fp,
                                    const ContigSizes& contig_sizes, std::optional<int> threads = std::nullopt,
                                    const std::string& genome_size = "hs", const std::string& bp_shift = "-100",
                                    const std::string& bp_ext_size = "200");

// Reads a JSON object of contig name to length, in file order; throws naming the file.
ContigSizes load_contig_lengths(const std::string& path);

// The step command: --run-name, --bed-fp, --genome_size, --bp-shift, --bp-ext-size, --contig-lengths.
support::Dict cli(int argc, char** argv);
int main(int argc, char** argv);

}  // namespace summitscan
