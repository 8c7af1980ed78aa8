/*
 * Parses the summitscan command line into an option map and runs peak calling on a deduplicated
 * ATAC BED file, with contig lengths loaded from a JSON file. The work runs inside run_step_main,
 * which returns the step's status. A stop signal recorded during the step makes the process end by
 * that signal instead of returning the status.
 */
#include "summitscan/Summitscan.h"
#include "support/Errors.h"
#include "support/Shell.h"
#include "support/StepOptions.h"

namespace summitscan {

// Only --run-name and --bed-fp must be given; every other option falls back to its default text,
// so each key read in main is always present in the returned map.
support::Dict cli(int argc, char** argv) {
    using support::options::OptionSpec;
    support::options::StepOptionParser parser;
    parser.add(OptionSpec{
        .name = "--run-name", .dest = "run_name", .required = true, .help = "The run name for this experiment"});
    parser.add(OptionSpec{
        .name = "--bed-fp", .dest = "bed_fp", .required = true, .help = "An ATAC deduplicated alignment BED file"});
    parser.add(OptionSpec{.name = "--genome_size",
                          .dest = "genome_size",
                          .default_value = "hs",
                          .help = "Genome size, %(default)s by default for human"});
    parser.add(OptionSpec{.name = "--bp-shift",
                          .dest = "bp_shift",
                          .default_value = "-100",
                          .help = "MACS2 \"--shift\" parameter, %(default)s by default"});
    parser.add(OptionSpec{.name = "--bp-ext-size",
                          .dest = "bp_ext_size",
                          .default_value = "200",
                          .help = "MACS2 \"--extsize\" parameter, %(default)s by default"});
    parser.add(OptionSpec{.name = "--contig-lengths",
                          .dest = "contig_lengths",
                          .default_value = "genome_contig_lengths.json",
                          .help = "JSON object of contig name to length, %(default)s by default"});
    return parser.parse(argc, argv);
}

int main(int argc, char** argv) {
    // Called before any work, so that stop_signal() below can report a signal that arrived while
    // the step ran.
    end_on_stop_signals();
    const int status = support::run_step_main(
        "summitscan",
        [](int count, char** words) {
            const support::Dict options = cli(count, words);
            const std::string& lengths = options.at("contig_lengths").as_text();
            try {
                // The shift and extension sizes are passed on as text, "-100" and "200" by
                // default, and the contig lengths are loaded before call_peaks starts.
                call_peaks(options.at("run_name").as_text(), options.at("bed_fp").as_text(),
                           load_contig_lengths(lengths), std::nullopt, options.at("genome_size").as_text(),
                           options.at("bp_shift").as_text(), options.at("bp_ext_size").as_text());
            } catch (const ContigLengthsMismatch& error) {
                // Rethrown as the same type, so its handling downstream is unchanged, with the
                // lengths file appended to the message so that the user knows which JSON
                // disagreed.
                throw ContigLengthsMismatch(std::string(error.what()) + " (contig lengths from " + lengths + ")");
            }
            return 0;
        },
        argc, argv);
    // Everything is cleaned up: the command ends by the signal it was stopped with.
    if (const int signal = stop_signal()) support::shell::die_by_signal(signal);
    return status;
}

}  // namespace summitscan
