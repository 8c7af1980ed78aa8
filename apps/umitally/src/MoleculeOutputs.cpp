/*
 * Names the step's output files from the table name and suffix, and renders its per-bioproduct
 * statistics, per-cell summary lines and run totals as text. to_dict maps one BioproductStats onto
 * the output keys, and bioproduct_stats_json joins those dictionaries into one JSON object.
 */
#include "MoleculeOutputs.h"

#include "support/PyText.h"

namespace umitally {

OutputPaths output_paths(const std::string& name, const std::string& suffix) {
    OutputPaths paths;
    // Name "S1" with suffix "ABC" gives "S1_Annotation_Molecule.csv.ABC.gz".
    paths.molecule_table = name + "_Annotation_Molecule.csv." + suffix + ".gz";
    paths.corrected_molecules = name + "_Annotation_Molecule_corrected.csv." + suffix + ".gz";
    paths.cell_summary = name + "_CellBiopSummary.csv." + suffix + ".gz";
    // The statistics file takes the suffix but no ".gz".
    paths.bioproduct_stats = name + "_bioproduct_stats." + suffix + ".json";
    return paths;
}

support::Dict BioproductStats::to_dict() const {
    // Only the four wrapped Sievex values become "-"; the status is written as it is.
    auto sievex = [this](support::Value value) { return sievex_applied ? value : support::Value("-"); };
    return support::Dict{{"Raw_Reads", raw_reads},
                         {"Raw_Molecules", raw_molecules},
                         {"Raw_Seq_Depth", raw_seq_depth},
                         {"Mendix_Adjusted_Molecules", mendix_molecules},
                         {"Mendix_Adjusted_Reads_non-singleton", mendix_reads_non_singleton},
                         {"Mendix_Adjusted_Molecules_non-singleton", mendix_molecules_non_singleton},
                         {"Mendix_Adjusted_Seq_Depth", mendix_seq_depth},
                         {"Sievex_Adjusted_Reads", sievex(sievex_reads)},
                         {"Sievex_Adjusted_Molecules", sievex(sievex_molecules)},
                         {"Sievex_Minimum_Depth", sievex(sievex_min_depth)},
                         {"Sievex_Adjusted_Seq_Depth", sievex(sievex_seq_depth)},
                         {"Sievex_Depth_Status", sievex_status}};
}

std::string cell_summary_line(const std::string& cell, const std::string& bioproduct, const CellSummary& s) {
    std::string line = cell;
    line += ',';
    line += bioproduct;
    // The counters are written in this order, not the struct's: cell "12", bioproduct "CD3" and
    // counters 10, 8, 6, 4, 3, 2 give "12,CD3,10,8,6,4,3,2", with no line feed.
    for (std::int64_t counter : {s.raw_reads, s.mendix_reads_non_singleton, s.sievex_reads, s.raw_molecules,
                                 s.mendix_molecules, s.sievex_molecules}) {
        line += ',';
        line += std::to_string(counter);
    }
    return line;
}

std::string bioproduct_stats_json(const std::vector<std::pair<std::string, BioproductStats>>& stats) {
    // Members are appended one by one: the mapping type looks keys up linearly, and a table can
    // hold tens of thousands of bioproducts.
    std::string text = "{";
    for (const auto& [bioproduct, record] : stats) {
        // Anything beyond "{" means a member is already written, so separators go only between
        // members; no stats gives "{}".
        if (text.size() > 1) text += ", ";
        text += support::json_dumps(bioproduct);
        text += ": ";
        text += support::json_dumps(record.to_dict());
    }
    text += "}";
    return text;
}

std::string run_totals_json(std::int64_t total_molecules, std::int64_t molecules_corrected) {
    return support::json_dumps(
        support::Dict{{"total_molecules", total_molecules}, {"num_molecules_corrected", molecules_corrected}});
}

}  // namespace umitally
