#include "clonefold/Clonefold.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "WorkerPool.h"
#include "support/Files.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/Shell.h"
#include "support/StepOptions.h"
#include "support/Utils.h"

namespace clonefold {

namespace {

std::vector<std::string> cut_at_commas(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        pieces.push_back(text.substr(start, comma - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

// The directories directly inside the working directory, in the order the directory lists them
// (symbolic links are not followed).
std::vector<std::string> working_directories() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("."), ::closedir);
    if (!dir) throw std::runtime_error("Cannot list the working directory: " + support::errno_text(errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::lstat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) names.push_back(name);
    }
    return names;
}

void compress_folder(const std::string& name) {
    const std::string archive = "./" + name + ".tar.gz";
    const std::string temporary = "./." + name + ".tar.gz.partial";
    try {
        const std::vector<std::string> output = support::shell::shell_command_log_stderr(
            {"tar", "--use-compress-program=pigz", "-cf", temporary, "./" + name},
            {.out_return = true, .keep_line_ends = false, .own_group = false, .partial_outputs = {}});
        std::string text;
        for (const std::string& line : output) text += (text.empty() ? "" : "\n") + line;
        const auto first = text.find_first_not_of(" \t\r\n\f\v");
        const auto last = text.find_last_not_of(" \t\r\n\f\v");
        support::log::info(first == std::string::npos ? "" : text.substr(first, last - first + 1));
        if (std::rename(temporary.c_str(), archive.c_str()) != 0)
            throw std::runtime_error("Cannot rename " + temporary + " to " + archive + ": " +
                                     support::errno_text(errno));
    } catch (...) {
        std::remove(temporary.c_str());
        throw;
    }
}

}  // namespace

RunValues run_values(const std::string& vdj_valid_reads) {
    RunValues values;
    values.input_file_list = cut_at_commas(vdj_valid_reads);
    const std::string& first = values.input_file_list.front();
    const std::string base = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
    values.sample_name = base.substr(0, base.find('_'));
    if (vdj_valid_reads.find("TCR_Valid_Reads") != std::string::npos)
        values.vdj_type = "TCR";
    else if (vdj_valid_reads.find("IG_Valid_Reads") != std::string::npos ||
             vdj_valid_reads.find("BCR_Valid_Reads") != std::string::npos)
        values.vdj_type = "IG";
    return values;
}

int core_count(const char* env_value) {
    if (env_value == nullptr) return 1;
    std::int64_t cores = 0;
    try {
        cores = support::options::Int().convert(env_value).as_int();
    } catch (const std::exception&) {
        throw std::invalid_argument("CORES_ALLOCATED_PER_CWL_PROCESS is not an integer: '" + std::string(env_value) +
                                    "'");
    }
    if (cores == 0) return 1;
    if (cores < 0) {
        support::log::warning("CORES_ALLOCATED_PER_CWL_PROCESS is " + std::to_string(cores) + "; using 1 core");
        return 1;
    }
    if (cores > 4096)
        throw std::invalid_argument("CORES_ALLOCATED_PER_CWL_PROCESS is too large: " + std::to_string(cores));
    return static_cast<int>(cores);
}

void compress_folders() {
    auto bookend = support::log::log_bookend("Compressing folders");
    try {
        for (const std::string& name : working_directories()) compress_folder(name);
    } catch (const std::exception& error) {
        support::log::info("E: " + support::log::describe(error));
        throw;
    }
}

void clonefold(const std::optional<std::string>& vdj_valid_reads, std::int64_t num_splits) {
    if (!vdj_valid_reads || vdj_valid_reads->empty()) {
        support::log::info("No valid reads file for this chain type");
        return;
    }
    const RunValues values = run_values(*vdj_valid_reads);
    if (!values.sample_name.empty()) support::check_outside_name("sample name", values.sample_name);
    const int cores = core_count(std::getenv("CORES_ALLOCATED_PER_CWL_PROCESS"));
    if (num_splits < 1 || num_splits > INT32_MAX)
        throw std::invalid_argument("--num-splits must be a whole number of at least 1, not " +
                                    std::to_string(num_splits));
    if (!values.vdj_type)
        throw std::invalid_argument(
            "Cannot tell the chain family of --vdj-valid-reads: no file name holds \"TCR_Valid_Reads\", "
            "\"IG_Valid_Reads\" or \"BCR_Valid_Reads\"");
    support::log::info("Using " + std::to_string(cores) + " core(s) for splitting data into " +
                       std::to_string(num_splits) + " sets");

    const std::string vdj_type = *values.vdj_type;
    const std::string sample_name = values.sample_name;
    WorkerPool pool(cores,
                    [vdj_type, sample_name](const SplitTask& task) { write_split_task(task, vdj_type, sample_name); });
    SplitState state(static_cast<int>(num_splits));
    for (const std::string& piece : values.input_file_list) {
        {
            auto bookend = support::log::log_bookend("Starting file: " + piece);
            mendix_and_split(piece, state, pool, static_cast<int>(num_splits));
        }
        support::log::info(" ");
    }
    pool.close();
    compress_folders();
}

}  // namespace clonefold
