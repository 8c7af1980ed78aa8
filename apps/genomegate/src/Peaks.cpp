#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "genomegate/Genomegate.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "support/Shell.h"
#include "support/Utils.h"

namespace genomegate {

namespace {

std::string set_text(const std::set<std::string>& names) {
    std::string out = "{";
    for (const auto& name : names) out += (out.size() > 1 ? ", " : "") + support::py_repr_text(name);
    return out + "}";
}

// A path as an operand of sort and bgzip: one that starts with "-" would be taken for options
// (sort -o writes where it says).
std::string operand(const std::string& path) { return path.rfind('-', 0) == 0 ? "./" + path : path; }

}  // namespace

void prepare_predefined_peaks(const std::string& predefined_peaks, const std::set<std::string>& reference_seqnames) {
    namespace shell = support::shell;
    using shell::shell_quote;
    const std::string output_peaks_bgzip = "predefined_ATAC_Peaks.bed.gz";
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const std::string sort_keys = "LC_ALL=C sort -k1,1V -k2,2n -k3,3n -s ";

    std::string uncompressed_predefined_peaks = predefined_peaks;
    if (support::utils::gz_file_ext_search(predefined_peaks)) {
        uncompressed_predefined_peaks = "provided_predefined_Peaks.bed";
        support::log::info("Decompressing " + predefined_peaks + " to check contents...");
        shell::shell_command_log_stderr("bgzip --decompress --stdout " + shell_quote(operand(predefined_peaks)) + " > " +
                                        uncompressed_predefined_peaks);
    }
    const std::string peaks = shell_quote(operand(uncompressed_predefined_peaks));
    try {
        support::log::info("check that predefined peaks BED file is sorted...");
        shell::shell_command_log_stderr(sort_keys + "--check=quiet " + peaks + " ");
        support::log::info("bgzip predefined peaks BED file...");
        shell::shell_command_log_stderr("bgzip --threads " + std::to_string(std::max(1L, processors - 1)) + " -c " +
                                        peaks + " > " + output_peaks_bgzip);
    } catch (const shell::CalledProcessError&) {
        support::log::info("sort and bgzip predefined peaks BED file...");
        shell::shell_command_log_stderr(sort_keys + peaks + " | bgzip --threads " +
                                        std::to_string(std::max(1L, processors - 2)) + " -c > " + output_peaks_bgzip);
    }
    support::log::info("tabix predefined peaks BED file...");
    shell::shell_command_log_stderr(std::vector<std::string>{"tabix", "-f", "-p", "bed", output_peaks_bgzip});
    const auto listed = shell::shell_command_log_stderr(
        std::vector<std::string>{"tabix", "--list-chroms", output_peaks_bgzip}, {.out_return = true});

    std::set<std::string> unknown_chromosomes;
    for (const auto& name : listed)
        if (!reference_seqnames.count(name)) unknown_chromosomes.insert(name);
    if (!unknown_chromosomes.empty())
        throw std::invalid_argument(
            "Predefined peaks file has seqnames not in reference archive: " + set_text(unknown_chromosomes) + " !");
}

}  // namespace genomegate
