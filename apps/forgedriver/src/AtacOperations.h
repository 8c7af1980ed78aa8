/*
 * Declares the ATAC steps as free functions: bwa-mem2 alignment of one library, sorting with
 * metrics, the choice of a BAM index type for a file, fragment TSV generation and post-processing,
 * and peak calling from a BED file with contig sizes and a genome size. Every step takes its
 * thread count as int64_t and names its inputs and outputs by path or by run and library name.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The ATAC alignment, fragment and peak operations forgedriver calls in its own process.
namespace forgedriver::atac {

void run_bwa_mem2(const std::string& ref_index, int64_t threads, const std::string& library_name,
                  const std::string& extra_mapping_params);
void sort_and_generate_metrics(int64_t threads, const std::string& mito_contigs, const std::string& library_name);
std::string choose_bam_idx_type(const std::string& bam_file);
void generate_fragments_tsv(const std::string& output_fragments_tsv_fp, const std::string& bam_fp,
                            const std::string& contigs_include_regex, int64_t threads);
void post_process_fragments_tsv(const std::string& output_fragments_tsv_fp, const std::string& run_name,
                                int64_t threads);
void call_peaks(const std::string& run_name, const std::string& bed_fp,
                const std::vector<std::pair<std::string, int64_t>>& contig_sizes, int64_t threads, int64_t genome_size);

}  // namespace forgedriver::atac
