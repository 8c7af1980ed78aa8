#pragma once

#include <cstdint>
#include <string>
#include <utility>

// Alignment of one ATAC library's annotated read pairs and the sorting, indexing and metrics of
// the result. Every file is named from the library name in the working directory.
namespace fragmap {

// (aligner threads, samtools threads) for a thread budget: samtools' share is read from a fixed
// table by linear interpolation, floored exactly; the aligner gets the rest, at least 1.
std::pair<int, int> get_bwa_samtools_threads(std::int64_t threads);

// "Cannot write <file>: No space left on device" when the disk of the file's folder is full, else empty. Told after
// a child failed whose log lives on that disk too and so may not hold the cause.
std::string no_space_left_for(const std::string& file);

// The first aligner build that answers "version" on this machine. A build that cannot be started
// ends the search with CommandStartError; when none answers, std::runtime_error.
std::string select_bwa_mem2_bin();

// The index prefix: the one ".ann" file (hidden ones left out) of <ref_index>/bwa-mem2_index
// without its extension. Throws std::invalid_argument for several, std::runtime_error for none.
std::string find_bwa_mem2_index_prefix(const std::string& ref_index);

// The alignment pipeline's shell line. `extra_mapping_params` is split into words (quotes honoured,
// nothing expanded) and each word quoted; the index prefix is quoted.
std::string bwa_mem2_command(const std::string& binary, int aligner_threads, const std::string& extra_mapping_params,
                             const std::string& index_prefix, const std::string& library_name, int samtools_threads);

// Aligns <lib>_R1/_R2.annotated.fastq.gz into <lib>.fixmate.bam and deletes the FASTQ pair.
// A failed pipeline (any stage) logs both log tails and throws std::runtime_error
// "Alignment with bwa-mem2 failed for library: <lib>" with the cause nested; the FASTQs stay, the fixmate BAM is
// removed. The pipeline runs as a process group of its own: a stop signal passed on to it, or the death of this
// process, ends every stage and removes the fixmate BAM.
void run_bwa_mem2(const std::string& ref_index, std::int64_t threads, const std::string& library_name,
                  const std::string& extra_mapping_params = "");

// "csi" when a contig of the BAM's header is longer than `size_threshold`, else "bai".
std::string choose_bam_idx_type(const std::string& bam_file, std::int64_t size_threshold = 500000000);

struct SortMetricsThreads {
    int sort;
    int metrics;
};
SortMetricsThreads sort_and_metrics_threads(std::int64_t threads);
std::string sort_command(const std::string& library_name, int sort_threads, const std::string& index_extension);
std::string metrics_command(const std::string& library_name, const std::string& mito_contigs, int metrics_threads);

// Sorts and indexes <lib>.fixmate.bam into <lib>.sort.bam while chromastat measures it into
// <lib>.alignment.metrics.txt; deletes the fixmate BAM when both succeeded. A failure throws
// std::runtime_error "Command Failed: <first failed command>". Each command runs as a process group of its own:
// a stop signal passed on to it, or the death of this process, ends it and removes the outputs of both.
void sort_and_generate_metrics(std::int64_t threads, const std::string& mito_contigs, const std::string& library_name);

}  // namespace fragmap
