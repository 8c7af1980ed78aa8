#include <filesystem>

#include "forgedriver/Forgedriver.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace forgedriver {

namespace {
constexpr int64_t PARTS = 24;
}

int64_t records_per_part(int64_t cell_label_reads) { return (2 * cell_label_reads + PARTS - 1) / PARTS; }

void split_atac_bam(const std::string& merged_bam, int64_t max_threads, const std::string& run_name,
                    const std::string& metrics_json) {
    const support::Value metrics = support::json_load_file(metrics_json);
    const int64_t reads = metrics["Library_Quality"]["Combined_stats"]["Total_CellLabel_Reads"].as_int();
    const int64_t per_part = records_per_part(reads);
    support::log::info("24 splits with approx. " + std::to_string(per_part) + " reads each");
    support::shell::shell_command_log_stderr(
        {"Shardcutter", merged_bam, std::to_string(per_part), run_name, std::to_string(max_threads)});
    support::log::info("Done splitting, deleting " + merged_bam);
    std::filesystem::remove(merged_bam);
}

}  // namespace forgedriver
