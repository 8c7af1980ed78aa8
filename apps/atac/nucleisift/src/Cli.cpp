/*
 * Reads a per-cell ATAC CSV, calls cells from it and writes the called cells and cell calling
 * plots into a folder under the working directory. main passes parsing and the run to
 * run_step_main, and installs stop-signal handling after parsing and before run. run reads and
 * sorts the table first, then makes the folder. Every figure and text that call_cells produces
 * goes through the Seams callbacks into one StagedFiles set. That set is published only after the
 * called-cells text is added, and the folder is kept only after that publish returns.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "Interruption.h"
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
    // The parse result is thrown away: the call only rejects bad text by throwing, so a bad count
    // fails option parsing. The original text is what reaches run.
    return {"positive whole number", [](const std::string& text) {
                labelhaze::parse_expected_cell_count(text);
                return support::Value(text);
            }};
}

// What the dynamic FRiP threshold costs, as measured on simulated libraries.
constexpr const char* kDynamicThresholdCaution =
    "The dynamic threshold can lose cells: on simulated libraries whose cells form the only mode it called "
    "none of them in some (recall 0: the threshold lay above the cells' FRiP), where the fixed threshold called at "
    "least 99% of them; the fixed threshold is recommended.";

}  // namespace

support::Dict cli(int argc, char** argv) {
    using support::options::OptionSpec;
    support::options::StepOptionParser parser;
    parser.add(OptionSpec{.name = "--atac-cell-calling-data-file",
                          .dest = "atac_cell_calling_data_file",
                          .help = "CSV file with cell label, ATAC transposase sites in peaks, fraction of transposase "
                                  "sites in peaks, and total fragments"});
    // A flag: when it is absent, run reads it as false and the fixed threshold is used. Its help
    // ends with the same caution that run logs when the flag is set.
    parser.add(OptionSpec{.name = "--use-dynamic-FRiP-threshold",
                          .dest = "use_dynamic_FRiP_threshold",
                          .flag = true,
                          .help = std::string("If True (non-default), the FRiP threshold is dynamically "
                                              "determined. If False (default), the FRiP threshold is 0.1. ") +
                                  kDynamicThresholdCaution});
    parser.add(
        OptionSpec{.name = "--expected-cell-count",
                   .dest = "expected_cell_count",
                   .converter = ExpectedCount(),
                   .help = "The number of expected cell number. Used to determine the log odds ratio threshold"});
    // The only required option, because every output path below is built from this prefix.
    parser.add(OptionSpec{.name = "--run-base-name",
                          .dest = "run_base_name",
                          .required = true,
                          .help = "The prefix of the file names of cell calling plots"});
    parser.add(
        OptionSpec{.name = "--output-header", .dest = "output_header", .help = "The header of the output csv file"});
    // The returned Dict is keyed by the dest names above, and run reads exactly those keys with
    // at.
    return parser.parse(argc, argv);
}

namespace {

// A None value becomes nullopt, so an option that was not given can be told apart from one given
// as empty text.
std::optional<std::string> optional_text(const support::Value& value) {
    if (value.is_none()) return std::nullopt;
    return value.as_text();
}

// The output folder: made when missing, and removed again by a failed run that made it and left
// nothing in it.
class OutputFolder {
public:
    // made_ is set only when this call created the folder. An existing path of that name (EEXIST)
    // is reused and is never removed by this object. Any other mkdir failure throws before a run
    // begins.
    explicit OutputFolder(std::string path) : path_(std::move(path)) {
        if (::mkdir(path_.c_str(), 0777) == 0)
            made_ = true;
        else if (errno != EEXIST)
            throw std::runtime_error("cannot create the folder " + path_ + ": " + support::errno_text(errno));
    }
    // rmdir removes only an empty directory, so a failed run that staged files but published
    // nothing leaves no trace. A folder that already holds files stays, and the rmdir result is
    // ignored.
    ~OutputFolder() {
        if (made_ && !kept_) ::rmdir(path_.c_str());
    }
    // Copying is deleted so that two objects can never both try to remove the same folder.
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool made_ = false;
    bool kept_ = false;
};

void run(const support::Dict& options) {
    const std::optional<std::string> data_file = optional_text(options.at("atac_cell_calling_data_file"));
    // A missing or empty path is treated the same way: the run only warns and returns, before any
    // folder or file is made.
    if (!data_file || data_file->empty()) {
        support::log::warning("Selected putative cell calling using ATAC, but no ATAC_data_per_cell file provided");
        return;
    }
    const bool dynamic_threshold = options.at("use_dynamic_FRiP_threshold").as_bool();
    if (dynamic_threshold) support::log::warning(kDynamicThresholdCaution);
    // The table is read before the folder exists, so an unreadable file leaves no empty folder
    // behind.
    CellTable table = read_cell_table(*data_file);
    sort_by_sites_in_peaks(table);
    OutputFolder folder((std::filesystem::current_path() / CELL_LABEL_FILTERING_DIR).string());
    // Published together at the end: a run that fails or is stopped publishes none of them.
    support::StagedFiles files;
    Seams seams;
    // Both callbacks only stage bytes in memory: a PNG rendered from the figure, or the text.
    // Nothing reaches disk until publish.
    seams.draw = [&](plot::Figure figure, const std::string& path) { files.add(path, plot::png_image(figure)); };
    seams.write_text = [&](const std::string& path, const std::string& text) { files.add(path, text); };
    std::optional<std::vector<std::string>> header;
    // The header is split into lines only when the option was given; otherwise call_cells gets
    // nullopt.
    if (const auto text = optional_text(options.at("output_header"))) header = header_lines(*text);
    const std::string& run_base_name = options.at("run_base_name").as_text();
    const std::vector<std::string> called =
        call_cells(table, dynamic_threshold, optional_text(options.at("expected_cell_count")), run_base_name, header,
                   folder.path(), seams);
    // The called-cells list is staged last, after call_cells has returned without throwing.
    files.add((std::filesystem::path(folder.path()) / (run_base_name + CALLED_CELLS_SUFFIX)).string(),
              called_cells_text(called));
    std::vector<std::string> names;
    // Every path the run may produce is listed from OUTPUT_SUFFIXES under the run base name, and
    // the list is handed to publish.
    for (const char* suffix : OUTPUT_SUFFIXES)
        names.push_back((std::filesystem::path(folder.path()) / (run_base_name + suffix)).string());
    files.publish(std::move(names));
    // This line is reached only when publish returns. If anything above throws, the destructor
    // removes the folder if this run made it and it is still empty.
    folder.keep();
}

}  // namespace

int main(int argc, char** argv) {
    return support::run_step_main(
        "nucleisift",
        [](int count, char** words) {
            const support::Dict options = cli(count, words);
            // Before any thread starts: a stop signal removes the run's temporaries and ends the step.
            interruption::handleStopSignals("nucleisift");
            // Any exception thrown by cli or run leaves this lambda before the 0 is returned, and
            // run_step_main receives it.
            run(options);
            return 0;
        },
        argc, argv);
}

}  // namespace nucleisift
