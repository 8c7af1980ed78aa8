/*
 * Provides the default thread count and fills fragments::Options with the step's fixed filters. It
 * then hands the BAM to fragments::write_fragments, which writes the table.
 */
#include "fragments/Fragments.h"

#include "cutsitemaker/Cutsitemaker.h"
#include "support/PackageLogger.h"
#include "support/Utils.h"

namespace cutsitemaker {

int default_threads() {
    // A function-local static: cpu_count runs once, on the first call, and every later call
    // returns that same number.
    static const int processors = support::utils::cpu_count();
    return processors;
}

void generate_fragments_tsv(const std::string& output_fragments_tsv_fp, const std::string& bam_fp,
                            const std::string& contigs_include_regex, std::optional<int> threads) {
    // An explicit thread count wins, including one of zero or less. Only an absent one falls back
    // to the processor count.
    const int workers = threads.value_or(default_threads());
    support::log::info("ATAC: Generating Fragment tsv file...");
    support::log::info("Using " + std::to_string(workers) + " CPU threads...");
    fragments::Options options;
    options.min_mapq = 30;
    options.nproc = workers;
    options.cellbarcode = "CB";
    options.chromosomes = contigs_include_regex;
    options.max_distance = 5000;
    options.min_distance = 10;
    options.chunksize = 500000;
    options.shifts = {4, -5};
    fragments::write_fragments(bam_fp, output_fragments_tsv_fp, options);
}

}  // namespace cutsitemaker
