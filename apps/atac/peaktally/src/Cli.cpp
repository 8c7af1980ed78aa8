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
            support::check_outside_name("run name", run_name);
            check_peaks_are_not_fragments(options.at("peaks").as_text(), options.at("fragments").as_text());
            const Peaks peaks = read_peaks(options.at("peaks").as_text());
            if (peaks.size() == 0) support::log::warning("No peak in " + options.at("peaks").as_text());
            const std::vector<CellCounts> cells = count_cells(options.at("fragments").as_text(), peaks);
            write_cell_table(cells, cell_table_name(run_name));
            support::log::info("Wrote " + std::to_string(cells.size()) + " cell labels against " +
                               std::to_string(peaks.size()) + " peaks to " + cell_table_name(run_name));
            return 0;
        },
        argc, argv);
}

}  // namespace peaktally
