/*
 * Holds forgedriver's entry point and the checks done before any step runs. run first parses and
 * normalizes the arguments, takes the folder lock and the run logs, and fixes the thread count. It
 * then checks names and the road's reference inputs, validates the FASTQ files and fills in a run
 * name when none was given. Finally it dispatches to Readforge for WTA and Targeted or to the ATAC
 * run. On success the logs are archived and the recorded files published; on failure the recorded
 * files are removed, the logs archived if possible, and the error rethrown.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "Readvetter.h"
#include "forgedriver/Forgedriver.h"
#include "fragmap/AtacNames.h"
#include "fragmap/Fragmap.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace forgedriver {

namespace {

// An error (-1) or zero from sysconf becomes 1, so a thread count never starts at zero.
int64_t logical_processors() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? count : 1;
}

// Python-style truth of a loaded JSON value: none, false, zero, and empty text, list or dict are
// false. Any kind not tested above is read as a dict.
bool truth_value(const support::Value& value) {
    if (value.is_none()) return false;
    if (value.is_bool()) return value.as_bool();
    if (value.is_int()) return value.as_int() != 0;
    if (value.is_real()) return value.as_real() != 0.0;
    if (value.is_text()) return !value.as_text().empty();
    if (value.is_list()) return !value.as_list().empty();
    return !value.as_dict().empty();
}

// auto or unset defers to use_star_long.json. run asks check_fastqs to check for long reads in
// exactly these two cases, and dispatch runs only after that check.
bool use_star_long(const Dict& args) {
    const support::Value& option = args.at("use_star_long");
    if (option.is_none() || option.as_text() == "auto")
        return truth_value(support::json_load_file("use_star_long.json"));
    return option.as_text() == "true";
}

void dispatch(Dict& args, std::vector<std::string>& forgelet_extra_args,
              const std::vector<LaneRecord>& fastq_info_list_synced) {
    const std::string& assay = args.at("assay").as_text();
    // The parser allows only WTA, Targeted and ATAC, so every other assay reaching here is ATAC.
    if (assay == "WTA" || assay == "Targeted") {
        if (use_star_long(args)) forgelet_extra_args.push_back("--use-star-long");
        run_forgelet(args, forgelet_extra_args);
    } else {
        run_ATAC(group_by_library(fastq_info_list_synced), args, forgelet_extra_args);
    }
}

// Opens an input for reading without waiting on a pipe's writer; throws naming `what` and the cause when it cannot
// be opened or is not a regular file (a folder, a pipe or a device cannot be checked or read twice).
int open_regular_input(const std::string& what, const std::string& path) {
    // O_NONBLOCK keeps open from waiting for a writer when path is a FIFO. The file type is then
    // checked on the open descriptor, so the test and the later use see the same file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::invalid_argument("Cannot read " + what + " " + path + ": " + support::errno_text(errno));
    struct stat info {};
    // If fstat fails, the file counts as not regular.
    const bool known = ::fstat(fd, &info) == 0;
    if (known && S_ISREG(info.st_mode)) return fd;
    ::close(fd);
    const std::string kind = known && S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file";
    throw std::invalid_argument("Cannot read " + what + " " + path + ": " + kind);
}

// A file that can be opened and read, and holds something; throws naming `what` and the cause.
void check_readable_file(const std::string& what, const std::string& path) {
    const int fd = open_regular_input(what, path);
    char byte = 0;
    // One byte is enough to tell empty from non-empty; errno is saved before close, which may
    // change it.
    const ssize_t got = ::read(fd, &byte, 1);
    const int error = errno;
    ::close(fd);
    if (got < 0) throw std::invalid_argument("Cannot read " + what + " " + path + ": " + support::errno_text(error));
    if (got == 0) throw std::invalid_argument(what + " " + path + " is empty");
}

// The inputs of the ATAC road that the FASTQ check does not see, checked before anything runs: the reference's
// mitochondrial contig list and bwa-mem2 index (when aligning) and the predefined peaks.
void check_atac_inputs(const Dict& args) {
    if (!args.at("disable_alignment").as_bool()) {
        if (args.at("index").is_none()) throw std::invalid_argument("ATAC alignment needs --index");
        const std::string index = args.at("index").as_text();
        // The result is discarded: the call is here so that a failure reading the contig list
        // stops the run before the FASTQ check.
        read_mito_contigs(index);
        const std::string prefix = fragmap::find_bwa_mem2_index_prefix(index);
        // bwa-mem2's own layout, or the one of bwa that this system's aligner command reads.
        const bool own_layout = std::filesystem::exists(prefix + ".0123");
        const std::vector<const char*> members =
            own_layout ? std::vector<const char*>{".0123", ".amb", ".ann", ".bwt.2bit.64", ".pac"}
                       : std::vector<const char*>{".amb", ".ann", ".bwt", ".pac", ".sa"};
        // Each member of the chosen layout must be a regular, readable, non-empty file.
        for (const char* extension : members) check_readable_file("the bwa-mem2 index file", prefix + extension);
    }
    // The peaks are only opened and tested to be a regular file; their content meets tabix later,
    // in prepare_predefined_peaks.
    if (!args.at("predefined_peaks").is_none()) {
        const std::string peaks = args.at("predefined_peaks").as_text();
        ::close(open_regular_input("the predefined peaks", peaks));
    }
}

// The WTA and Targeted roads align with <index>/star_index: --index names the reference folder that holds it. The STAR
// index folder itself, or a folder without star_index, is refused before Readforge would start STAR in the working
// folder only to fail there.
void check_star_index(const Dict& args) {
    std::error_code error;
    // star_index_dir throws when --index is missing; an existing star_index folder ends the check.
    if (std::filesystem::is_directory(star_index_dir(args), error)) return;
    const std::string index = args.at("index").as_text();
    if (!std::filesystem::exists(std::filesystem::path(index) / "genomeParameters.txt", error))
        throw std::invalid_argument("--index " + index +
                                    " holds no star_index folder; give the reference folder that holds star_index");
    // Normalizing drops a trailing slash: /ref/star_index/ becomes /ref/star_index, whose name
    // star_index makes the message point at /ref.
    std::filesystem::path folder = std::filesystem::absolute(index, error).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    const std::string wanted = folder.filename() == "star_index" ? "star_index (" + folder.parent_path().string() + ")"
                                                                 : std::string("it as star_index");
    throw std::invalid_argument("--index " + index +
                                " is a STAR index folder itself; give the reference folder that holds " + wanted);
}

// ATAC names follow fragmap's rule, and names on the other roads follow
// support::check_outside_name. With an empty lanes list only the run name is checked.
void check_names(const Dict& args, const std::vector<LaneRecord>& lanes) {
    const bool atac = args.at("assay").as_text() == "ATAC";
    const auto check = [atac](std::string_view what, const std::string& name) {
        if (atac)
            fragmap::check_atac_name(what, name);
        else
            support::check_outside_name(what, name);
    };
    check("run name", args.at("run_name").as_text());
    for (const LaneRecord& lane : lanes) check("library name", lane.at("library").as_text());
}

int run(int argc, char** argv) {
    // The extra words are normalized before the refusal check, so --option=value and --option
    // value are matched alike.
    auto [args, forgelet_extra_args] = cli(std::vector<std::string>(argv + 1, argv + argc));
    refuse_empty_read_names(args);
    forgelet_extra_args = check_forgelet_extra_args(forgelet_extra_args);
    refuse_options_set_by_forgedriver(args, forgelet_extra_args);
    // The folder lock and the run logs live until run returns or throws.
    const FolderLock lock;
    const RunLogs logs;
    if (args.at("threads").is_none()) {
        support::log::info("No threads specified, your machine has " + std::to_string(logical_processors()) +
                           " CPU cores.");
    }
    // Later steps read the clamped count, not the parsed value.
    args.set("threads", clamp_threads(args.at("threads"), logical_processors()));
    support::log::info("Using " + std::to_string(args.at("threads").as_int()) + " CPU threads");
    support::log::info("Running with arguments: " + support::py_repr(args));
    support::log::info("Extra arguments for Readforge: " + support::py_repr(support::Value(forgelet_extra_args)));
    const bool atac = args.at("assay").as_text() == "ATAC";
    // A given run name is checked before the slow FASTQ check so a bad name fails at once; library
    // names are checked after check_fastqs has produced the lane records.
    if (!args.at("run_name").is_none() && !args.at("run_name").as_text().empty()) check_names(args, {});
    if (atac)
        check_atac_inputs(args);
    else if (!args.at("disable_alignment").as_bool())
        check_star_index(args);
    const support::Value& star_long = args.at("use_star_long");
    const bool check_for_long_reads = star_long.is_none() || star_long.as_text() == "auto";
    const std::vector<std::string> reads = args.at("reads").as_texts();
    const auto [summary, fastq_info_list_synced] =
        readvetter::check_fastqs(reads, args.at("assay").as_text(), args.at("threads").as_int(), check_for_long_reads);
    // Without a run name, one is derived from the comma-joined list of read files.
    if (args.at("run_name").is_none() || args.at("run_name").as_text().empty()) {
        std::string joined;
        for (const std::string& read : reads) joined += (joined.empty() ? "" : ",") + read;
        args.set("run_name", readvetter::write_run_name_json("", joined));
        support::log::info("No run name provided, setting it to: " + args.at("run_name").as_text());
    }
    check_names(args, fastq_info_list_synced);
    const std::string run_name = args.at("run_name").as_text();
    // Read files and predefined peaks are registered with run_files::keep_input before any step
    // runs.
    for (const std::string& read_file : reads) run_files::keep_input(read_file);
    if (!args.at("predefined_peaks").is_none()) run_files::keep_input(args.at("predefined_peaks").as_text());
    try {
        dispatch(args, forgelet_extra_args, fastq_info_list_synced);
        archive_logs(run_name, logs.written());
        run_files::publish();
    } catch (...) {
        run_files::remove_recorded();
        try {
            archive_logs(run_name, logs.written());
        } catch (const std::exception& error) {
            support::log::error(std::string("Cannot archive the logs of the failed run: ") + error.what());
        }
        throw;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before run, and so before any file is recorded.
    install_signal_cleanup();
    return support::run_step_main("forgedriver", run, argc, argv);
}

}  // namespace forgedriver
