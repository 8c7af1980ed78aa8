/*
 * Builds the command-line interface of the omnibundle step and runs it. A table of option rows
 * becomes parser specs, and the parsed dictionary is mapped field by field into BuildInputs.
 * generate_h5mu is then invoked under a timer. main hands a lambda to support::run_step_main; the
 * lambda parses options first, then installs stop-signal handling, then builds. Any std::exception
 * thrown while converting options or building is logged and gives exit code 1, and a normal return
 * gives 0.
 */
#include "Interruption.h"
#include "omnibundle/Omnibundle.h"
#include "support/Errors.h"
#include "support/PackageLogger.h"
#include "support/StepOptions.h"
#include "support/Utils.h"

namespace omnibundle {

namespace {

constexpr const char* kVersionText = "beadflow 1.0.0";

// Describes one command-line option: dest is the dictionary key the parsed value is stored under,
// list selects a comma-list converter instead of plain text, and required makes the parser demand
// the option.
struct OptionRow {
    const char* name;
    const char* dest;
    bool list;
    bool required;
    const char* help;
};

// Each dest here must match a key read in inputs_from_options. Rows with list set must be read
// there with list_of and the others with path_of. Only --run-metadata is required, so every other
// field may arrive as none.
constexpr OptionRow kOptions[] = {
    {"--gtf", "gtf_file", false, false, "Name of GTF file."},
    {"--genome-contig-lengths", "genome_contig_lengths_file", false, false,
     "File containing lengths of all genome contigs."},
    {"--pfm-file", "pfm_file", false, false, "Transcription factor Motif PFM file from JASPAR."},
    {"--data-tables", "data_tables", true, false, "Molecules per cell data table files.Comma separated list."},
    {"--bioproduct-stats", "bioproduct_stats_file", false, false, "Name of bioproduct stats .csv file."},
    {"--cell-type-experimental", "cell_type_experimental_file", false, false,
     "Name of cell type experimental .csv file."},
    {"--putative-cells-origin", "putative_cells_origin_file", false, false, "Name of putative cells origin .csv file."},
    {"--sample-tag-calls", "sample_tag_calls_file", false, false, "Name of sample tag calls .csv file."},
    {"--sample-tag-files", "sample_tag_CSV_files", true, false, "Sample Tag CSV files. Comma separated list."},
    {"--coordinates-file-list", "coordinates_file_list", true, false,
     "Comma separated list of dim reduction coordinates for tSNE and UMAP"},
    {"--protein-aggregates-experimental", "protein_aggregates_experimental_file", false, false,
     "Name of protein aggregates experimental .csv file."},
    {"--vdj-per-cell", "vdj_per_cell_file", false, false, "Name of VDJ per cell .csv file."},
    {"--metrics-summary", "metrics_summary_file", false, false, "Name of metrics summary .csv file from WTA/epitag."},
    {"--run-metadata", "metadata_file", false, true, "Metadata JSON file with run input information."},
    {"--atac-cell-by-peak", "atac_data_tables", true, false, "ATAC cell by peak data table files."},
    {"--atac-metrics", "atac_metrics", true, false, "ATAC metrics json/csv file."},
    {"--peak_annotation", "peak_annotation", false, false, "ATAC peak annotation tsv file."},
    {"--atac-peak-seq", "atac_peak_seq", false, false, "ATAC peak sequence csv.gz file."},
    {"--atac-background-peaks", "atac_background_peaks", false, false, "ATAC background peaks csv.gz file."},
    {"--atac-motif-positions", "atac_motif_positions", false, false, "ATAC motif positions csv.gz file."},
};

// An unset option is stored as none and becomes a default-constructed, empty Path rather than an
// error, so an empty path means the input is absent.
Path path_of(const support::Dict& options, const char* key) {
    const support::Value& value = options.at(key);
    return value.is_none() ? Path{} : Path{value.as_text()};
}

// Same rule for list options: none yields an empty PathList, otherwise the converted texts.
PathList list_of(const support::Dict& options, const char* key) {
    const support::Value& value = options.at(key);
    return value.is_none() ? PathList{} : PathList{value.as_texts()};
}

}  // namespace

support::Dict cli(int argc, char** argv) {
    using support::options::OptionSpec;
    // The parser title is "Omnibundle, " followed by kVersionText.
    support::options::StepOptionParser parser(std::string("Omnibundle, ") + kVersionText);
    // Options are registered in table order with the converter picked per row, so changing a row's
    // list flag also changes whether inputs_from_options must read it with list_of.
    for (const OptionRow& row : kOptions)
        parser.add(OptionSpec{.name = row.name,
                              .dest = row.dest,
                              .converter = row.list ? support::options::CommaList() : support::options::Text(),
                              .required = row.required,
                              .help = row.help});
    return parser.parse(argc, argv);
}

// Reads one dictionary entry per option dest through Dict::at, so a dest renamed in kOptions must
// be renamed here too.
BuildInputs inputs_from_options(const support::Dict& o) {
    return BuildInputs{
        .gtf_file = path_of(o, "gtf_file"),
        .genome_contig_lengths_file = path_of(o, "genome_contig_lengths_file"),
        .pfm_file = path_of(o, "pfm_file"),
        .data_tables = list_of(o, "data_tables"),
        .bioproduct_stats_file = path_of(o, "bioproduct_stats_file"),
        .cell_type_experimental_file = path_of(o, "cell_type_experimental_file"),
        .putative_cells_origin_file = path_of(o, "putative_cells_origin_file"),
        .sample_tag_calls_file = path_of(o, "sample_tag_calls_file"),
        .sample_tag_CSV_files = list_of(o, "sample_tag_CSV_files"),
        .coordinates_file_list = list_of(o, "coordinates_file_list"),
        .protein_aggregates_experimental_file = path_of(o, "protein_aggregates_experimental_file"),
        .vdj_per_cell_file = path_of(o, "vdj_per_cell_file"),
        .metrics_summary_file = path_of(o, "metrics_summary_file"),
        .metadata_file = path_of(o, "metadata_file"),
        .atac_data_tables = list_of(o, "atac_data_tables"),
        .atac_metrics = list_of(o, "atac_metrics"),
        .peak_annotation = path_of(o, "peak_annotation"),
        .atac_peak_seq = path_of(o, "atac_peak_seq"),
        .atac_background_peaks = path_of(o, "atac_background_peaks"),
        .atac_motif_positions = path_of(o, "atac_motif_positions"),
    };
}

int main(int argc, char** argv) {
    return support::run_step_main(
        "omnibundle",
        [](int count, char** words) {
            const support::Dict options = cli(count, words);
            // Before any thread starts: a stop signal removes the container's temporary and ends the step.
            interruption::handleStopSignals("omnibundle");
            // node_timer wraps generate_h5mu under the label "generate_h5mu" and returns a
            // callable that takes the BuildInputs.
            const auto build = support::utils::node_timer("generate_h5mu", generate_h5mu);
            // The try block also covers inputs_from_options, so a failure while reading the
            // options is reported like a build failure. Errors from cli above fall outside it.
            try {
                build(inputs_from_options(options));
            } catch (const std::exception& error) {
                support::log::exception(error);
                support::log::warning("Failed to generate h5mu file");
                // The exception is caught here, so the step reports failure through its return
                // code after logging.
                return 1;
            }
            return 0;
        },
        argc, argv);
}

}  // namespace omnibundle
