/*
 * Runs the peaktally step: it reads three required options, tallies each cell label's fragments
 * against the run's peaks, and writes a per-cell CSV table named after the run. cli turns the
 * arguments into an option dictionary, and main does the work inside support::run_step_main,
 * returning 0 when it succeeds.
 */
#include "peaktally/PeakTally.h"
#include "support/Errors.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/StepOptions.h"

namespace peaktally {

support::Dict cli(int argc, char** argv) {
    using support::options::OptionSpec;
    support::options::StepOptionParser parser;
    parser.add(OptionSpec{.name = "--fragments",
                          .dest = "fragments",
                          .required = true,
                          .help = "The run's fragments (contig, start, end, cell label, read pairs), bgzip or plain"});
    parser.add(OptionSpec{.name = "--peaks", .dest = "peaks", .required = true, .help = "The run's peaks, a BED file"});
    parser.add(OptionSpec{.name = "--run-name",
                          .dest = "run_name",
                          .required = true,
                          .help = "The prefix of the per-cell table's name, <run-name>_ATAC_Cell_Table.csv"});
    return parser.parse(argc, argv);
}

int main(int argc, char** argv) {
    return support::run_step_main(
        "peaktally",
        [](int count, char** words) {
            const support::Dict options = cli(count, words);
            const std::string& run_name = options.at("run_name").as_text();
            // The run name is checked before any input is read, because it forms the output file's
            // name.
            support::check_outside_name("run name", run_name);
            const std::string& peaks_path = options.at("peaks").as_text();
            const Tally tally = tally_cells(options.at("fragments").as_text(), peaks_path);
            // An empty peaks file only brings a warning: the fragments are still counted, and each
            // cell gets 0 sites in peaks.
            if (tally.peaks == 0) support::log::warning("No peak in " + peaks_path);
            write_cell_table(tally.cells, cell_table_name(run_name));
            support::log::info("Wrote " + std::to_string(tally.cells.size()) + " cell labels against " +
                               std::to_string(tally.peaks) + " peaks to " + cell_table_name(run_name));
            return 0;
        },
        argc, argv);
}

}  // namespace peaktally
