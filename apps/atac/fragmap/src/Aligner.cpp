/*
 * Aligns one library's barcode-annotated read pairs with bwa-mem2. It finds the single index
 * prefix, picks the first aligner build that answers "version", splits the thread budget, and
 * builds one shell line piping the aligner into samtools fixmate. That line runs as a process
 * group whose partial output is the fixmate BAM. On success both FASTQs are deleted. On failure
 * the BAM is removed, both log tails are logged, and a runtime_error is thrown with the cause
 * nested, plus a full-disk note when statvfs shows no free blocks.
 */
#include <dirent.h>
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fragmap/AtacNames.h"
#include "fragmap/Fragmap.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "support/Shell.h"

namespace fragmap {

namespace {

namespace shell = support::shell;

// The search order: the plain name first, then each build in the listed order.
constexpr std::array<const char*, 6> kBinaries = {"bwa-mem2",     "bwa-mem2.avx512bw", "bwa-mem2.avx2",
                                                  "bwa-mem2.avx", "bwa-mem2.sse42",    "bwa-mem2.sse41"};
// Number of trailing lines of each log shown when the pipeline fails.
constexpr int kLogTailLines = 100;

// Four blanks before every line that holds something other than white space; line ends kept.
std::string indent_lines(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The line keeps its line feed, so line ends survive. A last line without one ends at
        // text.size(). For example, "a\n\nb" becomes "    a\n\n    b".
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\n\r\f\v") != std::string::npos) out += "    ";
        out += line;
        start = end;
    }
    return out;
}

// Deleter for unique_ptr, so the directory is closed on every return and on the throw from a later
// step.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

std::vector<std::string> ann_files(const std::string& index_dir) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(index_dir.c_str()));
    if (!dir)
        throw std::runtime_error("cannot read the bwa-mem2 index directory " + index_dir + ": " + std::strerror(errno));
    std::vector<std::string> found;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // Hidden names are skipped, which also covers "." and "..". An empty name is skipped too.
        if (name.empty() || name[0] == '.') continue;
        const std::string path = index_dir + "/" + name;
        // Only names ending exactly in ".ann" (case as written) are kept, as full paths under
        // index_dir.
        if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".ann") == 0) found.push_back(path);
    }
    return found;
}

// For example, ("lib", 2) gives "lib_R2.annotated.fastq.gz". The same names are used in the
// command and for deletion.
std::string fastq_name(const std::string& library_name, int mate) {
    return library_name + "_R" + std::to_string(mate) + ".annotated.fastq.gz";
}

// Aligner options as shell words: text whose words need no quoting stands as given (blanks
// included); otherwise each word is quoted, keeping a leading blank when the text had one.
std::string quoted_options(const std::string& text) {
    const std::vector<std::string> words = shell::split_shell_words(text);
    bool plain = true;
    // The text is plain when every character is a space or a character that shell_quote leaves as
    // one character. For example, "-k 19 -M" passes unchanged. Empty text is plain and comes back
    // empty, leaving two blanks in the command.
    for (char c : text) plain = plain && (c == ' ' || shell::shell_quote(std::string(1, c)).size() == 1);
    if (plain) return text;
    // A leading blank or tab in non-plain text becomes one blank before the quoted words.
    const bool leading_blank = !text.empty() && (text[0] == ' ' || text[0] == '\t');
    std::string rebuilt = leading_blank ? " " : "";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) rebuilt += ' ';
        rebuilt += shell::shell_quote(words[i]);
    }
    return rebuilt;
}

void remove_file(const std::string& path) {
    // Unlike std::remove elsewhere here, a failure to delete is an error carrying errno's text.
    if (std::remove(path.c_str()) != 0) throw std::runtime_error("cannot delete " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string no_space_left_for(const std::string& file) {
    // A bare file name has an empty parent path, so the current directory is examined.
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    struct statvfs space {};
    // When statvfs itself fails, no disk note is given.
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &space) != 0) return "";
    // Either no blocks available to unprivileged users or no free blocks at all counts as full.
    return space.f_bavail == 0 || space.f_bfree == 0 ? "Cannot write " + file + ": " + std::strerror(ENOSPC) : "";
}

std::string select_bwa_mem2_bin() {
    support::log::info("Checking bwa-mem2 compatibility");
    for (const char* binary : kBinaries) {
        const shell::CapturedRun run = shell::run_captured({binary, "version"});
        if (run.returncode == 0) {
            support::log::info(std::string(binary) + " works");
            return binary;
        }
        // The failed build's stderr is logged indented under its name, and the search goes on with
        // the next build.
        support::log::info(std::string(binary) + " failed, stderr:\n" + indent_lines(run.err));
    }
    throw std::runtime_error("bwa-mem2 cannot be run on this processor");
}

std::string find_bwa_mem2_index_prefix(const std::string& ref_index) {
    std::string index_dir = "bwa-mem2_index";
    // A trailing slash is not doubled: "ref/" and "ref" both give "ref/bwa-mem2_index". An empty
    // ref_index looks in the relative "bwa-mem2_index".
    if (!ref_index.empty()) index_dir = ref_index + (ref_index.back() == '/' ? "" : "/") + index_dir;
    const std::vector<std::string> found = ann_files(index_dir);
    if (found.size() > 1) {
        std::string listed = "[";
        // Each path is written in Python repr form inside brackets, separated by ", ".
        for (std::size_t i = 0; i < found.size(); ++i) listed += (i ? ", " : "") + support::py_repr_text(found[i]);
        throw std::invalid_argument("Found multiple index files in the bwa-mem2 index directory: " + listed +
                                    "] ! Please ensure there is only 1.");
    }
    if (found.empty()) throw std::runtime_error("No bwa-mem2 index (a file ending in .ann) in " + index_dir);
    // Drops the ".ann" ending: "idx/genome.fa.ann" becomes "idx/genome.fa".
    return found.front().substr(0, found.front().size() - 4);
}

std::string bwa_mem2_command(const std::string& binary, int aligner_threads, const std::string& extra_mapping_params,
                             const std::string& index_prefix, const std::string& library_name, int samtools_threads) {
    // The library name is placed unquoted. run_bwa_mem2 has already refused names that quoting
    // would change. Each stage's stderr goes to its own log, and fixmate reads the aligner's
    // output from standard input ("-").
    return binary + " mem -C -t " + std::to_string(aligner_threads) + " " + quoted_options(extra_mapping_params) + " " +
           shell::shell_quote(index_prefix) + " " + fastq_name(library_name, 1) + " " + fastq_name(library_name, 2) +
           " 2>" + library_name +
           ".bwa-mem2.alignment.log.txt  | samtools fixmate -m -u --input-fmt-option 'filter= ! flag.supplementary' "
           "-@ " +
           std::to_string(samtools_threads) + " - " + library_name + ".fixmate.bam 2>" + library_name +
           ".samtools-fixmate.log.txt";
}

void run_bwa_mem2(const std::string& ref_index, std::int64_t threads, const std::string& library_name,
                  const std::string& extra_mapping_params) {
    // Checked before any file name or shell line is built from it.
    check_atac_name("library name", library_name);
    shell::split_shell_words(extra_mapping_params);  // refuses unbalanced quotes before anything runs
    support::log::info("Aligning cell barcode annotated fastqs using bwa-mem2");
    // The index prefix is found before the builds are probed, so a missing or ambiguous index
    // fails without running any aligner.
    const std::string index_prefix = find_bwa_mem2_index_prefix(ref_index);
    const std::string binary = select_bwa_mem2_bin();
    const auto [aligner_threads, samtools_threads] = get_bwa_samtools_threads(threads);
    const std::string command =
        bwa_mem2_command(binary, aligner_threads, extra_mapping_params, index_prefix, library_name, samtools_threads);
    const std::string fixmate_bam = library_name + ".fixmate.bam";
    shell::RunOptions as_group;
    // The fixmate BAM is registered so that a stop or the death of this process removes it.
    as_group.partial_outputs = {fixmate_bam};
    try {
        shell::shell_command_log_stderr(command, as_group);
        // The FASTQs are deleted only after the whole pipeline returned without error.
        remove_file(fastq_name(library_name, 1));
        remove_file(fastq_name(library_name, 2));
    } catch (const std::exception& error) {
        // The logs share the full disk and may have lost the cause: tell it while the partial BAM still fills it.
        const std::string full_disk = no_space_left_for(fixmate_bam);
        std::remove(fixmate_bam.c_str());  // what a failed stage left is no alignment of the library
        support::log::exception(error);
        support::log::error("    bwa-mem2 logfile contents:\n    " +
                            shell::tail(kLogTailLines, library_name + ".bwa-mem2.alignment.log.txt"));
        support::log::error("    samtools logfile contents:\n    " +
                            shell::tail(kLogTailLines, library_name + ".samtools-fixmate.log.txt"));
        // throw_with_nested keeps the caught error as the nested cause of the new one.
        std::throw_with_nested(std::runtime_error("Alignment with bwa-mem2 failed for library: " + library_name +
                                                  (full_disk.empty() ? "" : " (" + full_disk + ")")));
    }
}

}  // namespace fragmap
