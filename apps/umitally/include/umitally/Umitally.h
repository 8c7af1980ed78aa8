#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "noisefloor/Noisefloor.h"
#include "support/Value.h"

// umitally: molecules per cell and bioproduct from one gene-sorted valid-read table, with the
// Mendix UMI correction and the Sievex depth cut-off.
namespace umitally {

// Counts the molecules of the valid-read table `valid_annot` (gzip text "cell,UMI,gene,AbUMI"
// lines, sorted by gene and cell) and writes <name>_Annotation_Molecule.csv.<suffix>.gz,
// <name>_Annotation_Molecule_corrected.csv.<suffix>.gz, <name>_CellBiopSummary.csv.<suffix>.gz,
// <name>_bioproduct_stats.<suffix>.json and stats.json, with the plots of the accepted depth fits in
// SIEVEXgraphs. `umi_option` is one of support::constants::UmiOptions. Throws on any failure. The
// outputs are published together: a failure publishes none of them and leaves an earlier run's
// outputs as they were; a run that succeeds also removes the plots of <name> and <suffix> that an
// earlier run drew and it does not.
void annotate_molecules(const std::string& valid_annot, int umi_option, const std::string& metadata_file,
                        const std::string& name, const std::string& suffix, bool sampletag_reads);

// The Sievex result of one bioproduct: the mapping of noisefloor::si_error_correction when the
// bioproduct is depth-corrected (sievex_correct and not a sample-tag table), else
// {"status": "not_applicable", "minDepth": 0}.
// `draw` receives the plot of an accepted fit (drawn at once when empty).
support::Dict process_sievex(const noisefloor::ValidCounters& mi_reads, bool sampletag_reads, bool sievex_correct,
                             const std::string& name, const std::string& suffix, const std::string& curr_biop,
                             const noisefloor::FigureSink& draw = {});

// Whether process_sievex runs the depth correction; when it does not, the cut-off is 0.
bool sievex_applies(bool sampletag_reads, bool sievex_correct);

// The read count of a molecule after the cut-off (an integer or a real): 0 below it, else unchanged.
std::int64_t sievex_adjust(const support::Value& cutoff, std::int64_t mendix_read_count);

// Reads over molecules rounded to two places; 0.0 with a warning naming `what` when there is no molecule.
double seq_depth(std::int64_t reads, std::int64_t molecules, const std::string& what);

// Output name, suffix and sample-tag flag derived from the table's file name.
struct TableNames {
    std::string name;
    std::string suffix;
    bool sampletag_reads = false;
};
TableNames table_names(const std::string& valid_annot);

// Parses the command line into the arguments of annotate_molecules: name, suffix,
// sampletag_reads, valid_annot, umi_option, metadata_file. Throws support::SystemExit for help (0)
// or a bad command line (2).
support::Dict cli(int argc, char** argv);

// The command: parses the options and runs annotate_molecules; returns the exit status.
int main(int argc, char** argv);

}  // namespace umitally
