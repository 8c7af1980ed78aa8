#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/Value.h"

// Peak calling on an ATAC run's fragment ends.
namespace summitscan {

// Contig name and length, in the order of the alignment header.
using ContigSizes = std::vector<std::pair<std::string, std::int64_t>>;

// Peaks that the contig lengths cannot hold: a peak on a contig without a length, or one that starts at or
// beyond its contig's end.
class ContigLengthsMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws std::invalid_argument unless the genome size is a positive number of bases or a shortcut of the peak
// caller (hs, mm, ce, dm).
void check_genome_size(const std::string& genome_size);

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
// <run>_ATAC_Peaks.bed.gz with its tabix index (under ".partial" names until both are complete);
// returns those two names. `threads` (bgzip) defaults to the processor count at each call. A peak
// that the lengths cannot hold fails with ContigLengthsMismatch, naming the contig. The peak caller
// runs as a process group of its own that ends with this process; its scratch folder lies in the
// working folder ("."+run+"_peak_calling.tmp.*"). The scratch folder, the clamping script, what
// the call wrote for this run and the folder "macs2_peaks" when the call made it are removed on
// every failure path, and by a stop signal that the program handles (see interruption::
// removeRegisteredInSignalHandler); what a killed call left is removed by the next call for the run.
std::vector<std::string> call_peaks(const std::string& run_name, const std::string& bed_fp,
                                    const ContigSizes& contig_sizes, std::optional<int> threads = std::nullopt,
                                    const std::string& genome_size = "hs", const std::string& bp_shift = "-100",
                                    const std::string& bp_ext_size = "200");

// Reads a JSON object of contig name to length, in file order; throws naming the file.
ContigSizes load_contig_lengths(const std::string& path);

// For the step command: blocks SIGINT, SIGTERM and SIGHUP and starts a thread that, once one arrives, stops the
// running command (the peak caller's whole group) and makes call_peaks end with an error at its next step, its
// temporaries removed. stop_signal() is then that signal (0 before), by which the command ends.
void end_on_stop_signals();
int stop_signal();

// The step command: --run-name, --bed-fp, --genome_size, --bp-shift, --bp-ext-size, --contig-lengths.
support::Dict cli(int argc, char** argv);
int main(int argc, char** argv);

}  // namespace summitscan
