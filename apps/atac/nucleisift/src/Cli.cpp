#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "nucleisift/Nucleisift.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/PackageLogger.h"
#include "support/StepOptions.h"

namespace nucleisift {

namespace {

// Passes the text on unchanged, once it has been checked: a bad count would otherwise fail the
// run only after every plot has been drawn.
support::options::Converter ExpectedCount() {
    return {"positive whole number", [](const std::string& text) {
                labelhaze::parse_expected_cell_count(text);
                return support::Value(text);
            }};
}

}  // namespace

support::Dict cli(int argc, char** argv) {
    using support::options::OptionSpec;
    support::options::StepOptionParser parser;
    parser.add(OptionSpec{.name = "--atac-cell-calling-data-file",
                          .dest = "atac_cell_calling_data_file",
                          .help = "CSV file with cell label, ATAC transposase sites in peaks, fraction of transposase "
                                  "sites in peaks, and total fragments"});
    parser.add(OptionSpec{.name = "--use-dynamic-FRiP-threshold",
                          .dest = "use_dynamic_FRiP_threshold",
                          .flag = true,
                          .help = "If True (non-default), the FRiP threshold is dynamically determined. If False "
                                  "(default), the FRiP threshold is 0.1."});
    parser.add(
        OptionSpec{.name = "--expected-cell-count",
                   .dest = "expected_cell_count",
                   .converter = ExpectedCount(),
                   .help = "The number of expected cell number. Used to determine the log odds ratio threshold"});
    parser.add(OptionSpec{.name = "--run-base-name",
                          .dest = "run_base_name",
                          .required = true,
                          .help = "The prefix of the file names of cell calling plots"});
    parser.add(
        OptionSpec{.name = "--output-header", .dest = "output_header", .help = "The header of the output csv file"});
    return parser.parse(argc, argv);
}

namespace {

std::optional<std::string> optional_text(const support::Value& value) {
    if (value.is_none()) return std::nullopt;
    return value.as_text();
}

void run(const support::Dict& options) {
    const std::optional<std::string> data_file = optional_text(options.at("atac_cell_calling_data_file"));
    if (!data_file || data_file->empty()) {
        support::log::warning("Selected putative cell calling using ATAC, but no ATAC_data_per_cell file provided");
        return;
    }
    CellTable table = read_cell_table(*data_file);
    sort_by_sites_in_peaks(table);
    const std::string folder = (std::filesystem::current_path() / CELL_LABEL_FILTERING_DIR).string();
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the folder " + folder + ": " + support::errno_text(errno));
    std::optional<std::vector<std::string>> header;
    if (const auto text = optional_text(options.at("output_header"))) header = header_lines(*text);
    const std::string& run_base_name = options.at("run_base_name").as_text();
    const std::vector<std::string> called =
        call_cells(table, options.at("use_dynamic_FRiP_threshold").as_bool(),
                   optional_text(options.at("expected_cell_count")), run_base_name, header, folder);
    write_called_cells(called, (std::filesystem::path(folder) / (run_base_name + CALLED_CELLS_SUFFIX)).string());
}

}  // namespace

int main(int argc, char** argv) {
    return support::run_step_main(
        "nucleisift",
        [](int count, char** words) {
            run(cli(count, words));
            return 0;
        },
        argc, argv);
}

}  // namespace nucleisift
