#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "TemporaryFiles.h"
#include "genomegate/Genomegate.h"
#include "support/Files.h"
#include "support/GzipLines.h"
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

// A whole number of at least 0 written in decimal digits.
bool is_position(std::string_view field) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return !field.empty() && field[0] != '-' && error == std::errc() && end == field.data() + field.size();
}

// The largest position that the standard tabix index of the prepared peaks can hold.
constexpr std::int64_t kLargestIndexedPosition = std::int64_t{1} << 29;

// Whether the working folder's file system takes no more data: 0 when a write of a BGZF block's size
// succeeds, else the error number of the failed write. The probe is an unnamed file: nothing stays.
int write_error_in_working_folder() {
    const int fd = ::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR ? 0 : errno;
    const std::string block(65536, 'x');
    std::size_t written = 0;
    int error = 0;
    while (written < block.size()) {
        const ssize_t n = ::write(fd, block.data() + written, block.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return error;
}

// Runs the command that writes `output`; when it fails and the working folder takes no more data, the
// error names the file and that cause (the tools say only how many bytes they could not write).
void run_writing(const std::string& output, const std::string& command) {
    try {
        // Under a keeper: a pipeline's every stage ends with this process.
        support::shell::shell_command_log_stderr(
            command, support::shell::RunOptions{.out_return = false, .keep_line_ends = false, .partial_outputs = {}});
    } catch (const support::shell::CalledProcessError& error) {
        if (const int cause = write_error_in_working_folder(); cause != 0)
            throw std::runtime_error("cannot write " + output + ": " + support::errno_text(cause) + " (" +
                                     error.what() + ")");
        throw;
    }
}

// Refuses, with the file and line, a peak row that is not a tab-separated sequence name, start and
// end (whole numbers, the start not beyond the end); comment, track and browser lines are skipped.
void check_peak_rows(const std::string& path) {
    support::LineReader lines(path);
    std::string line;
    while (lines.next(line)) {
        if (line.empty() || line[0] == '#' || line.rfind("track", 0) == 0 || line.rfind("browser", 0) == 0) continue;
        const auto fail = [&](const std::string& why) {
            throw std::invalid_argument(path + ", line " + std::to_string(lines.line_number()) + ": not a peak row (" +
                                        why + ")");
        };
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        for (int n = 0; n < 3; ++n) {
            const auto tab = rest.find('\t');
            fields.push_back(rest.substr(0, tab));
            if (tab == std::string_view::npos) break;
            rest.remove_prefix(tab + 1);
        }
        if (fields.size() < 3)
            fail("a sequence name, a start and an end separated by tabs are needed; it holds " +
                 std::to_string(fields.size()) + " field" + (fields.size() == 1 ? "" : "s"));
        if (fields[0].empty()) fail("no sequence name");
        for (int k : {1, 2})
            if (!is_position(fields[k]))
                fail(std::string(k == 1 ? "start" : "end") + " '" + std::string(fields[k]) +
                     "' is not a whole number of at least 0");
        std::int64_t start = 0, end = 0;
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), start);
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), end);
        if (start > end) fail("start " + std::to_string(start) + " lies beyond end " + std::to_string(end));
        if (end > kLargestIndexedPosition)
            fail("end " + std::to_string(end) + " lies beyond " + std::to_string(kLargestIndexedPosition) +
                 ", the largest position that the tabix index of the peaks can hold");
    }
}

}  // namespace

void prepare_predefined_peaks(const std::string& predefined_peaks, const std::set<std::string>& reference_seqnames) {
    TemporaryFiles outputs;
    prepare_predefined_peaks(predefined_peaks, reference_seqnames, outputs);
    outputs.publish();
}

void prepare_predefined_peaks(const std::string& predefined_peaks, const std::set<std::string>& reference_seqnames,
                              TemporaryFiles& outputs) {
    namespace shell = support::shell;
    using shell::shell_quote;
    const std::string final_peaks = "predefined_ATAC_Peaks.bed.gz";
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const std::string sort_keys = "LC_ALL=C sort -k1,1V -k2,2n -k3,3n -s ";

    check_peak_rows(predefined_peaks);
    // The peaks and their index are published with the run's other files, once every check has passed.
    const std::string output_peaks_bgzip = outputs.add(final_peaks);
    outputs.add(final_peaks + ".tbi");

    std::string uncompressed_predefined_peaks = predefined_peaks;
    if (support::utils::gz_file_ext_search(predefined_peaks)) {
        uncompressed_predefined_peaks = "provided_predefined_Peaks.bed";
        outputs.add_written(uncompressed_predefined_peaks);
        support::log::info("Decompressing " + predefined_peaks + " to check contents...");
        run_writing(uncompressed_predefined_peaks, "bgzip --decompress --stdout " +
                                                       shell_quote(operand(predefined_peaks)) + " > " +
                                                       uncompressed_predefined_peaks);
    }
    const std::string peaks = shell_quote(operand(uncompressed_predefined_peaks));
    try {
        support::log::info("check that predefined peaks BED file is sorted...");
        shell::shell_command_log_stderr(sort_keys + "--check=quiet " + peaks + " ");
        support::log::info("bgzip predefined peaks BED file...");
        run_writing(final_peaks, "bgzip --threads " + std::to_string(std::max(1L, processors - 1)) + " -c " + peaks +
                                     " > " + output_peaks_bgzip);
    } catch (const shell::CalledProcessError&) {
        support::log::info("sort and bgzip predefined peaks BED file...");
        run_writing(final_peaks, sort_keys + peaks + " | bgzip --threads " +
                                     std::to_string(std::max(1L, processors - 2)) + " -c > " + output_peaks_bgzip);
    }
    support::log::info("tabix predefined peaks BED file...");
    run_writing(final_peaks + ".tbi", "tabix -f -p bed " + shell_quote(output_peaks_bgzip));
    const auto listed = shell::shell_command_log_stderr(
        std::vector<std::string>{"tabix", "--list-chroms", output_peaks_bgzip},
        support::shell::RunOptions{.out_return = true, .keep_line_ends = false, .partial_outputs = {}});

    std::set<std::string> unknown_chromosomes;
    for (const auto& name : listed)
        if (!reference_seqnames.count(name)) unknown_chromosomes.insert(name);
    if (!unknown_chromosomes.empty())
        throw std::invalid_argument(
            "Predefined peaks file has seqnames not in reference archive: " + set_text(unknown_chromosomes) + " !");
}

}  // namespace genomegate
