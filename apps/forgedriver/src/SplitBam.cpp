/*
 * Splits a merged ATAC BAM into 24 parts by running Shardcutter with a record count per part
 * derived from the run's metrics JSON. If the command throws, any part files it already wrote are
 * recorded with run_files before the exception is rethrown. Only after a successful split is the
 * merged BAM deleted.
 */
#include <glob.h>

#include <filesystem>

#include "forgedriver/Forgedriver.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace forgedriver {

namespace {
// The number of parts. It divides the record total in records_per_part and matches the "24 splits"
// log text.
constexpr int64_t PARTS = 24;
}

std::vector<std::string> split_bam_parts(const std::string& run_name) {
    std::vector<std::string> parts;
    glob_t found{};
    // Matches the run name followed by a four-digit number and ".bam". When glob fails or finds
    // nothing, the list stays empty, and globfree runs either way.
    if (::glob((run_name + ".[0-9][0-9][0-9][0-9].bam").c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i) parts.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    return parts;
}

// Rounds twice the read count up to a whole share of PARTS: 100 reads give (200 + 23) / 24 = 9
// records per part.
int64_t records_per_part(int64_t cell_label_reads) { return (2 * cell_label_reads + PARTS - 1) / PARTS; }

void split_atac_bam(const std::string& merged_bam, int64_t max_threads, const std::string& run_name,
                    const std::string& metrics_json) {
    const support::Value metrics = support::json_load_file(metrics_json);
    const int64_t reads = metrics["Library_Quality"]["Combined_stats"]["Total_CellLabel_Reads"].as_int();
    const int64_t per_part = records_per_part(reads);
    support::log::info("24 splits with approx. " + std::to_string(per_part) + " reads each");
    try {
        support::shell::shell_command_log_stderr(
            {"Shardcutter", merged_bam, std::to_string(per_part), run_name, std::to_string(max_threads)},
            ending_with_the_step());
    } catch (...) {
        // Lists the parts on disk at the moment of failure, so partial outputs are recorded, and
        // then rethrows the original exception.
        for (const std::string& part : split_bam_parts(run_name)) run_files::record(part);
        throw;
    }
    support::log::info("Done splitting, deleting " + merged_bam);
    // Reached only when Shardcutter returned without throwing.
    std::filesystem::remove(merged_bam);
}

}  // namespace forgedriver
