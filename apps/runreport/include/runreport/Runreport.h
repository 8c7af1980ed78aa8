#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/Value.h"

// runreport: the closing step of the RNA road. It picks the cell labels that hold enough
// molecules (the putative cells that depthgauge measures saturation on) and sums up a run from
// the files its steps wrote.
namespace runreport {

// What one cell label holds over every bioproduct of the per-cell summaries.
struct CellTotals {
    std::int64_t reads = 0;      // valid reads (raw)
    std::int64_t molecules = 0;  // molecules after UMI correction
    std::int64_t genes = 0;      // bioproducts with at least one corrected molecule
};

// Cell label (the decimal cell index) -> totals.
using CellTally = std::unordered_map<std::string, CellTotals>;

// Adds the rows of umitally's per-cell summaries (gzip lines "cell,bioproduct,raw reads,
// non-singleton reads,depth-adjusted reads,raw molecules,corrected molecules,depth-adjusted
// molecules"), reading each part once, so that a part may be a pipe. Throws std::runtime_error
// naming the file and line of a malformed row (a cell label not written as its cell index in plain
// decimal, as "010044748" or "-0", too: it would count one cell as two), and std::invalid_argument for a part given twice (by
// one name or two) and for a cell and bioproduct given twice, in one part or in two, as a copy
// would (naming the parts and both lines).
void add_cell_summaries(const std::vector<std::string>& paths, CellTally& tally);

// Labels with at least `min_molecules` corrected molecules, in ascending numeric order.
std::vector<std::string> pick_cells(const CellTally& tally, std::int64_t min_molecules);

// {"Filtered": [labels as integers]}: the putative-cell file depthgauge reads.
std::string putative_cells_json(const std::vector<std::string>& cells);

// Inputs of a run summary; every path is required.
struct SummaryInputs {
    std::vector<std::string> cell_summaries;
    std::int64_t min_cell_molecules = 10;
    std::string quality_metrics;  // ReadQualityMetrics.json
    std::string seq_metrics;      // <run>_SeqMetrics.csv
    std::string saturation;       // depthgauge's table
    std::vector<std::string> main_outputs;
};

// The figures of a run as an ordered mapping (the content of run_summary.json).
support::Dict summarize_run(const SummaryInputs& inputs);
// The same figures as the few lines shown to the user.
std::string summary_text(const support::Dict& summary);

// One row of a metrics section of the sequencing metrics CSV (the "Combined_stats" row of
// "#Sequencing#" by default); column name -> text. Throws naming the file when it is missing.
std::unordered_map<std::string, std::string> seq_metrics_row(const std::string& path, const std::string& section,
                                                             const std::string& library);
// sequencing_saturation of the row with `fraction` of the saturation table (first library type).
double saturation_at(const std::string& path, double fraction);

// The command: "runreport cells ..." or "runreport summary ..."; returns the exit status.
int main(int argc, char** argv);

}  // namespace runreport
