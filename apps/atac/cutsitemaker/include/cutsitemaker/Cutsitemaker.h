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

// The shell line that sorts the fragments table into `sorted_path`: by contig as version text, start
// and end as numbers, equal rows in table order, with `threads` threads.
std::string fragments_sort_command(const std::string& output_fragments_tsv_fp, int threads,
                                   const std::string& sorted_path);

// Sorts the table once and, in one pass over the sorted rows, writes <run>_ATAC_Fragments.bed.gz
// (the rows), <run>_ATAC_Fragment_Ends.bed.gz (both cut sites of every fragment, "+" for the left,
// "-" for the right, by contig, start and end, left before right at equal keys) and
// <run>_ATAC_Transposase_Sites.bed.gz (the same without the strand), compressed by a pool of
// `threads` threads and indexed with tabix. Each file and its index is written under a ".partial"
// name and renamed once all three are complete; on failure they are removed. Returns the six
// names: sites, fragments, ends, each followed by its index.
std::vector<std::string> post_process_fragments_tsv(const std::string& output_fragments_tsv_fp,
                                                    const std::string& run_name,
                                                    std::optional<int> threads = std::nullopt);

// The step command: options --library-name and --bam-fp.
support::Dict cli(int argc, char** argv);
int main(int argc, char** argv);

}  // namespace cutsitemaker
