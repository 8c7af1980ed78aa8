/*
 * Defines the ATAC operations of forgedriver::atac so that each one throws a runtime_error naming
 * itself; every call fails with "The ATAC operation <name> is not built yet".
 */
#include "AtacOperations.h"

#include <stdexcept>

namespace forgedriver::atac {

namespace {

// Being [[noreturn]] lets choose_bam_idx_type end without a return statement.
[[noreturn]] void not_built(const std::string& operation) {
    throw std::runtime_error("The ATAC operation " + operation + " is not built yet");
}

}  // namespace

void run_bwa_mem2(const std::string&, int64_t, const std::string&, const std::string&) { not_built("run_bwa_mem2"); }
void sort_and_generate_metrics(int64_t, const std::string&, const std::string&) {
    not_built("sort_and_generate_metrics");
}
std::string choose_bam_idx_type(const std::string&) { not_built("choose_bam_idx_type"); }
void generate_fragments_tsv(const std::string&, const std::string&, const std::string&, int64_t) {
    not_built("generate_fragments_tsv");
}
void post_process_fragments_tsv(const std::string&, const std::string&, int64_t) {
    not_built("post_process_fragments_tsv");
}
void call_peaks(const std::string&, const std::string&, const std::vector<std::pair<std::string, int64_t>>&, int64_t,
                int64_t) {
    not_built("call_peaks");
}

}  // namespace forgedriver::atac
