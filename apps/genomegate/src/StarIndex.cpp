#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "Interruption.h"
#include "genomegate/Genomegate.h"
#include "support/Files.h"
#include "support/Shell.h"

namespace genomegate {

namespace {

constexpr long long kMinReferenceLength = 1'000'000;
constexpr const char* kPaddingId = "STARReferenceCPadding";

long long total_bases(const std::vector<FastaRecord>& records) {
    long long total = 0;
    for (const auto& record : records) total += static_cast<long long>(record.seq.size());
    return total;
}

std::string join_blank(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// STAR's exit status for an output file it could not write.
constexpr int kStarWriteFailure = 110;
// How much of STAR's log a failure shows: STAR's own report of a failed write takes eight lines.
constexpr std::size_t kLogLines = 8;

// The word after `option` in STAR's arguments, or `fallback` when it is not given.
std::string option_value(const std::vector<std::string>& argv, const std::string& option, const std::string& fallback) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == option) return argv[i + 1];
    return fallback;
}

// `path`, or the nearest folder above it that exists (STAR makes its folders as it goes).
std::filesystem::path existing_part(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path part = std::filesystem::absolute(path, error).lexically_normal();
    while (!std::filesystem::exists(part, error) && part.has_relative_path()) part = part.parent_path();
    return part;
}

struct FreeSpace {
    unsigned long long free = 0;
    unsigned long long size = 0;
};

std::optional<FreeSpace> free_space(const std::filesystem::path& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    return FreeSpace{static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize,
                     static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize};
}

dev_t device_of(const std::filesystem::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The last `count` lines of `text` that hold more than blanks.
std::vector<std::string> last_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    std::size_t end = text.size();
    while (end > 0 && lines.size() < count) {
        const std::size_t start = text.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        const std::string line = text.substr(from, end - from);
        if (line.find_first_not_of(" \t\r") != std::string::npos) lines.insert(lines.begin(), line);
        if (start == std::string::npos) break;
        end = start;
    }
    return lines;
}

// The file that STAR's log says it could not write or create, or nothing.
std::string unwritten_file(const std::vector<std::string>& log_lines) {
    for (const char* words : {"could not write the output file ", "could not create output file "})
        for (const auto& line : log_lines)
            if (const auto at = line.find(words); at != std::string::npos) {
                std::string file = line.substr(at + std::strlen(words));
                return file.substr(0, file.find_first_of(" \t\r"));
            }
    return {};
}

// The places a STAR genome build writes to, read from its arguments, and the free space of their
// file systems when it starts: what a failed build is explained with.
class StarBuildPlaces {
public:
    explicit StarBuildPlaces(const std::vector<std::string>& argv)
        : genome_dir_(option_value(argv, "--genomeDir", "./GenomeDir/")),
          prefix_(option_value(argv, "--outFileNamePrefix", "./")) {
        for (const std::filesystem::path& place :
             {std::filesystem::path(genome_dir_), std::filesystem::path(prefix_).parent_path(),
              std::filesystem::path(option_value(argv, "--outTmpDir", prefix_ + "_STARtmp"))}) {
            const auto folder = existing_part(place.empty() ? "." : place);
            const dev_t device = device_of(folder);
            bool known = false;
            for (const auto& seen : file_systems_) known = known || seen.device == device;
            if (!known) file_systems_.push_back({folder, device, free_space(folder)});
        }
    }

    // Why the build failed, to end the runner's message: the last lines of STAR's log and the free
    // space of each file system, the one STAR could not write named with "No space left on device".
    std::string explain(int returncode) const {
        std::vector<std::string> log;
        std::string text = log_section(log);
        const std::string unwritten = unwritten_file(log);
        const bool write_failed = returncode == kStarWriteFailure || !unwritten.empty();
        const dev_t full = unwritten.empty() ? 0 : device_of(existing_part(unwritten));
        for (const auto& fs : file_systems_) {
            text += "\n";
            if (write_failed && (full == 0 || full == fs.device))
                text += "No space left on device: STAR could not write " +
                        (unwritten.empty() ? std::string("its output") : unwritten) + "; the file system of ";
            else
                text += "The file system of ";
            text += fs.folder.string() + describe_size(fs.at_start) + " had " + describe_free(fs.at_start) +
                    " when STAR started and " + describe_free(free_space(fs.folder)) + " when it ended.";
        }
        return text;
    }

private:
    struct FileSystem {
        std::filesystem::path folder;
        dev_t device;
        std::optional<FreeSpace> at_start;
    };

    // The last lines of STAR's log (in the index folder, or where the prefix puts it), kept in `log`, as lines
    // of the message.
    std::string log_section(std::vector<std::string>& log) const {
        for (const std::string& path : {genome_dir_ + "/Log.out", prefix_ + "Log.out"}) {
            std::error_code error;
            if (!std::filesystem::is_regular_file(path, error)) continue;
            try {
                log = last_lines(support::read_text_file(path), kLogLines);
            } catch (const std::exception& e) {
                return "\nSTAR's log could not be read: " + std::string(e.what());
            }
            std::string text = "\nThe last lines of STAR's log " + path + ":";
            for (const auto& line : log) text += "\n    " + line;
            return text;
        }
        return "\nSTAR left no log (" + genome_dir_ + "/Log.out).";
    }
    static std::string describe_size(const std::optional<FreeSpace>& space) {
        return space ? " (" + std::to_string(space->size) + " bytes)" : "";
    }
    static std::string describe_free(const std::optional<FreeSpace>& space) {
        return space ? std::to_string(space->free) + " bytes free" : "an unknown number of bytes free";
    }

    std::string genome_dir_;
    std::string prefix_;
    std::vector<FileSystem> file_systems_;
};

}  // namespace

void run_star_build(const std::vector<std::string>& argv) {
    const StarBuildPlaces places(argv);
    try {
        support::shell::shell_command_log_stderr(argv);
    } catch (const support::shell::CalledProcessError& error) {
        throw support::shell::CalledProcessError(error.returncode(), error.cmd(), places.explain(error.returncode()));
    }
    // A STAR that ended well on a stop signal the run took has built no whole index: the run goes no further and
    // waits for the stop's clean-up, which ends it by that signal.
    interruption::runUninterrupted([] {});
}

int star_sa_index_bases(long long bases) {
    if (bases <= 0) return 1;
    const auto t = static_cast<long long>(std::log2(static_cast<double>(bases)) / 2 - 1);
    return static_cast<int>(std::max(1LL, std::min(14LL, t)));
}

std::string prepare_STAR_index(const std::string& fasta, const std::string& gtf, const std::string& star_idx) {
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<std::string> cmd = {"STAR",
                                    "--runMode genomeGenerate",
                                    "--runThreadN",
                                    std::to_string(processors),
                                    "--genomeDir",
                                    star_idx,
                                    "--genomeFastaFiles",
                                    fasta,
                                    "--sjdbGTFfile",
                                    gtf,
                                    "--sjdbOverhang",
                                    "100"};
    // STAR's scratch folder goes into the index folder, which is removed unless the run is published, instead of
    // the working folder.
    cmd.push_back("--outFileNamePrefix");
    cmd.push_back(star_idx + "/");
    // Without a suffix-array size fitted to the genome, STAR builds a huge index for a small panel.
    cmd.push_back("--genomeSAindexNbases");
    cmd.push_back(std::to_string(star_sa_index_bases(total_bases(read_fasta(fasta)))));
    try {
        run_star_build(cmd);
    } catch (const support::shell::CalledProcessError& error) {
        if (error.returncode() < 0) throw;  // ended by a signal: the run is being stopped, not to try again
        std::vector<FastaRecord> records = read_fasta(fasta);
        long long bases = total_bases(records);
        if (bases < kMinReferenceLength) {
            records.push_back(FastaRecord{kPaddingId, "", std::string(kMinReferenceLength - bases, 'C')});
            write_fasta(records, fasta);
            bases = kMinReferenceLength;
        }
        cmd.back() = std::to_string(star_sa_index_bases(bases));
        run_star_build(cmd);
    }
    struct stat st {};
    if (::stat((star_idx + "/SAindex").c_str(), &st) != 0)
        throw support::shell::CalledProcessError(1, join_blank(cmd), "SAindex not found, STAR failed to create index");
    return star_idx;
}

}  // namespace genomegate
