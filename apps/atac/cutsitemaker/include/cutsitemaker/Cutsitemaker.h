#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/Value.h"

// The fragments table of a run's sorted BAM, and the fragment, cut-site and fragment-end files
// built from it.
namespace cutsitemaker {

// The processor count, read once when the program starts: the default thread count.
int default_threads();

// Writes the fragments table (contig, start, end, cell barcode, count) of the BAM's contigs whose
// names match `contigs_include_regex` at their start: both mates MAPQ >= 30, fragments of 10 to
// 5000 bases after shifting the ends by +4 and -5, duplicates collapsed within each barcode.
void generate_fragments_tsv(const std::string& output_fragments_tsv_fp, const std::string& bam_fp,
                            const std::string& contigs_include_regex, std::optional<int> threads = std::nullopt);

// The nine shell lines of the post-processing, in the order they run: the sort, the cut sites,
// the merge, then bgzip and tabix of the transposase sites, the fragments and the fragment ends.
std::vector<std::string> post_process_commands(const std::string& output_fragments_tsv_fp, const std::string& run_name,
                                               int threads);

// Sorts the table into <run>_ATAC_Fragments.bed and derives <run>_ATAC_Transposase_Sites.bed and
// <run>_ATAC_Fragment_Ends.bed; each is compressed with bgzip and indexed with tabix. Returns the
// six names: sites, fragments, ends, each followed by its index.
std::vector<std::string> post_process_fragments_tsv(const std::string& output_fragments_tsv_fp,
                                                    const std::string& run_name,
                                                    std::optional<int> threads = std::nullopt);

// The step command: options --library-name and --bam-fp.
support::Dict cli(int argc, char** argv);
int main(int argc, char** argv);

}  // namespace cutsitemaker
