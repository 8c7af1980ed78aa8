#pragma once

#include <optional>
#include <string>
#include <vector>

#include "omnibundle/AnnData.h"
#include "support/Gtf.h"
#include "support/TypedTable.h"
#include "support/Value.h"

// Omnibundle: gathers a run's count archives, cell annotations, metrics, metadata, GTF and
// motif files into one multimodal container, "<Run_Base_Name>.vistapack".
namespace omnibundle {

using Path = std::optional<std::string>;
using PathList = std::optional<std::vector<std::string>>;

// The builder's twenty inputs; an absent option is std::nullopt.
struct BuildInputs {
    Path gtf_file;
    Path genome_contig_lengths_file;
    Path pfm_file;
    PathList data_tables;
    Path bioproduct_stats_file;
    Path cell_type_experimental_file;
    Path putative_cells_origin_file;
    Path sample_tag_calls_file;
    PathList sample_tag_CSV_files;
    PathList coordinates_file_list;
    Path protein_aggregates_experimental_file;
    Path vdj_per_cell_file;
    Path metrics_summary_file;
    Path metadata_file;
    PathList atac_data_tables;
    PathList atac_metrics;
    Path peak_annotation;
    Path atac_peak_seq;
    Path atac_background_peaks;
    Path atac_motif_positions;
};

// Parses the command line into the option map (all twenty keys; None for an absent option).
support::Dict cli(int argc, char** argv);
BuildInputs inputs_from_options(const support::Dict& options);

// Builds the container and writes it into the working directory. Returns false when no
// modality is active (nothing written); every failure is thrown.
bool generate_h5mu(const BuildInputs& inputs);

// Step entry: 0 after a build (also one without active modality), 1 after a failure (logged
// with "Failed to generate h5mu file"), 2 on bad options.
int main(int argc, char** argv);

// The last path of `paths` that ends with `suffix` (case-sensitive), if any.
std::optional<std::string> last_with_suffix(const PathList& paths, const std::string& suffix);

// A GTF file's records with the categories of its chromosomes and strands (sorted texts).
// Start is 0-based (half-open spans); a coordinate past 2^32-1 is an error naming file and line.
struct GtfTable {
    std::vector<support::gtf::Record> records;
    std::vector<std::string> chromosomes;
    std::vector<std::string> strands;
};
GtfTable read_gtf(const std::string& path);

// GTF feature tables: one type of record reduced to Chromosome, Start, End, Strand, gene_name
// (and transcript_id for transcripts); exons and UTRs merged per gene name, genes one per name.
// A record without gene_name takes its gene_id; one with neither is left out.
Frame get_gtf_feature(const GtfTable& gtf, const std::string& feature);
// Merges the overlapping or touching spans of each gene name (rows gene by gene, by Start).
Frame merge_overlapping_features(const Frame& features);

// Adds uns "motif_positions" to the motif modality; failures are logged, never thrown.
void import_motif_positions(AnnData& motifs, const AnnData& peaks, const std::string& motif_positions_file);

// Metrics summary sections: title to table, in file order.
std::vector<std::pair<std::string, Frame>> metrics_sections(const std::vector<std::string>& lines,
                                                            const std::string& source);

// Form-style URL escaping with no safe characters ("chr 1" -> "chr+1", "a/b" -> "a%2Fb").
std::string quote_plus(const std::string& text);

// Lines of a text file, each with its line end ("\r\n" and "\r" read as "\n").
std::vector<std::string> read_lines_keep_ends(const std::string& path);

// The data columns of a typed table as a container table with the given row labels.
Frame frame_from_table(const support::table::TypedTable& table, std::vector<std::string> index);
ColumnData column_data(const support::table::TypedColumn& column);

}  // namespace omnibundle
