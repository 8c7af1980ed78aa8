#include <glob.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include "Readvetter.h"
#include "forgedriver/Forgedriver.h"
#include "support/Errors.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace forgedriver {

namespace {

int64_t logical_processors() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? count : 1;
}

bool truth_value(const support::Value& value) {
    if (value.is_none()) return false;
    if (value.is_bool()) return value.as_bool();
    if (value.is_int()) return value.as_int() != 0;
    if (value.is_real()) return value.as_real() != 0.0;
    if (value.is_text()) return !value.as_text().empty();
    if (value.is_list()) return !value.as_list().empty();
    return !value.as_dict().empty();
}

std::vector<std::string> glob_names(const std::string& pattern) {
    glob_t found{};
    std::vector<std::string> names;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i) names.emplace_back(found.gl_pathv[i]);
    globfree(&found);
    return names;
}

void archive_logs(const std::string& run_name) {
    std::vector<std::string> log_files;
    std::set<std::string> seen;
    for (const char* pattern : {"*.log.txt", "*.log", "*Log.*", "*.out", "*Log.out"})
        for (const std::string& name : glob_names(pattern))
            if (seen.insert(name).second) log_files.push_back(name);
    if (log_files.empty()) {
        support::log::info("No log files to archive.");
        return;
    }
    std::vector<std::string> tar_cmd = {"tar", "czf", run_name + "-Readforge-logs.tar.gz", "--remove-files", "--"};
    tar_cmd.insert(tar_cmd.end(), log_files.begin(), log_files.end());
    support::shell::shell_command_log_stderr(tar_cmd);
}

bool use_star_long(const Dict& args) {
    const support::Value& option = args.at("use_star_long");
    if (option.is_none() || option.as_text() == "auto")
        return truth_value(support::json_load_file("use_star_long.json"));
    return option.as_text() == "true";
}

void dispatch(Dict& args, std::vector<std::string>& forgelet_extra_args,
              const std::vector<LaneRecord>& fastq_info_list_synced) {
    const std::string& assay = args.at("assay").as_text();
    if (assay == "WTA" || assay == "Targeted") {
        if (use_star_long(args)) forgelet_extra_args.push_back("--use-star-long");
        run_forgelet(args, forgelet_extra_args);
    } else {
        run_ATAC(group_by_library(fastq_info_list_synced), args, forgelet_extra_args);
    }
}

int run(int argc, char** argv) {
    auto [args, forgelet_extra_args] = cli(std::vector<std::string>(argv + 1, argv + argc));
    if (args.at("threads").is_none()) {
        support::log::info("No threads specified, your machine has " + std::to_string(logical_processors()) +
                           " CPU cores.");
    }
    args.set("threads", clamp_threads(args.at("threads"), logical_processors()));
    support::log::info("Using " + std::to_string(args.at("threads").as_int()) + " CPU threads");
    support::log::info("Running with arguments: " + support::py_repr(args));
    support::log::info("Extra arguments for Readforge: " + support::py_repr(support::Value(forgelet_extra_args)));
    const support::Value& star_long = args.at("use_star_long");
    const bool check_for_long_reads = star_long.is_none() || star_long.as_text() == "auto";
    const std::vector<std::string> reads = args.at("reads").as_texts();
    const auto [summary, fastq_info_list_synced] =
        readvetter::check_fastqs(reads, args.at("assay").as_text(), args.at("threads").as_int(), check_for_long_reads);
    if (args.at("run_name").is_none() || args.at("run_name").as_text().empty()) {
        std::string joined;
        for (const std::string& read : reads) joined += (joined.empty() ? "" : ",") + read;
        args.set("run_name", readvetter::write_run_name_json("", joined));
        support::log::info("No run name provided, setting it to: " + args.at("run_name").as_text());
    }
    support::check_outside_name("run name", args.at("run_name").as_text());
    for (const LaneRecord& lane : fastq_info_list_synced)
        support::check_outside_name("library name", lane.at("library").as_text());
    try {
        dispatch(args, forgelet_extra_args, fastq_info_list_synced);
    } catch (...) {
        archive_logs(args.at("run_name").as_text());
        throw;
    }
    archive_logs(args.at("run_name").as_text());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    install_signal_cleanup();
    return support::run_step_main("forgedriver", run, argc, argv);
}

}  // namespace forgedriver
