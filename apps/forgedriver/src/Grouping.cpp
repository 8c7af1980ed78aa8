/*
 * Groups lane records by the text of their "library" field, and sorts a library's annotated R1 and
 * R2 FASTQ files in place by read name through a bgzip, paste, sort and tr shell pipeline. The
 * temporary sorted file is recorded as a run output before the pipeline runs.
 */
#include <filesystem>

#include "forgedriver/Forgedriver.h"
#include "support/PackageLogger.h"

namespace forgedriver {

LibraryGrouping group_by_library(const std::vector<LaneRecord>& read_files) {
    LibraryGrouping grouping;
    for (const LaneRecord& record : read_files) {
        const std::string& library = record.at("library").as_text();
        // A linear search, so libraries keep the order in which they first appear and each
        // library's records keep their input order.
        auto found =
            std::find_if(grouping.begin(), grouping.end(), [&](const auto& entry) { return entry.first == library; });
        if (found == grouping.end()) found = grouping.insert(grouping.end(), {library, {}});
        found->second.push_back(record);
    }
    return grouping;
}

void sort_forgelet_fastqs_in_place(const std::string& library_name) {
    using support::shell::shell_quote;
    // Each mate is sorted the same way: paste joins every four-line FASTQ record into one
    // '|'-separated line so that sort moves whole records keyed on the header's first field, tr
    // splits them back, and mv replaces the file only when the pipeline reports success.
    for (const char* suffix : {"_R1.annotated.fastq.gz", "_R2.annotated.fastq.gz"}) {
        const std::string file = library_name + suffix;
        const std::string sorted = file + ".tmp.sorted";
        // Recorded before the command runs, so that a stop during the sort removes the
        // half-written sorted file.
        run_files::record(sorted);
        // Byte order whatever the environment's locale, so that R1 and R2 keep the same pair order.
        const std::string command = "bgzip -d -c -- " + shell_quote(file) +
                                    " | paste -d '|' - - - - | LC_ALL=C sort -k1,1 | tr '|' '\\n' | bgzip -c > " +
                                    shell_quote(sorted) + " && mv -- " + shell_quote(sorted) + " " + shell_quote(file);
        try {
            support::shell::shell_command_log_stderr(command, ending_with_the_step());
        } catch (...) {
            std::error_code ignored;
            // The sorted file may not exist yet, so a failure to remove it is ignored; the
            // original error is rethrown.
            std::filesystem::remove(sorted, ignored);
            throw;
        }
    }
}

}  // namespace forgedriver
