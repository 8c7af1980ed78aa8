#include <filesystem>
#include <stdexcept>

#include "forgedriver/Forgedriver.h"
#include "support/PackageLogger.h"

namespace forgedriver {

namespace {

bool given(const Dict& args, std::string_view key) { return args.contains(key) && !args.at(key).is_none(); }

bool flag(const Dict& args, std::string_view key) { return given(args, key) && args.at(key).as_bool(); }

std::string seed_text(const support::Value& seed) {
    return seed.is_int() ? std::to_string(seed.as_int()) : seed.as_text();
}

std::string join_path(const std::string& folder, const std::string& entry) {
    return (std::filesystem::path(folder) / entry).string();
}

}  // namespace

ThreadSplit annotation_only_threads(int64_t threads) {
    ThreadSplit split;
    split.bgzf = threads >= 16 ? 6 : 2;
    split.readforge = std::max<int64_t>(2, threads - split.bgzf);
    return split;
}

ThreadSplit atac_threads(int64_t threads) {
    ThreadSplit split;
    split.bgzf = threads >= 16 ? 6 : 2;
    split.readforge = std::max<int64_t>(1, threads - split.bgzf);
    return split;
}

std::vector<std::string> forgelet_command(const Dict& args, const std::vector<std::string>& forgelet_extra_args) {
    const std::string& assay = args.at("assay").as_text();
    std::vector<std::string> command = {
        "Readforge", "--run-name", args.at("run_name").as_text(), "--seed", seed_text(args.at("pass3_seed")),
        "--assay",   assay};
    command.insert(command.end(), forgelet_extra_args.begin(), forgelet_extra_args.end());
    if (assay != "WTA" && assay != "Targeted") return command;
    const int64_t threads = args.at("threads").as_int();
    command.insert(command.end(), {"--pipeline", "fastq_read_pairs.json", "--threads", std::to_string(threads)});
    if (!flag(args, "disable_alignment")) {
        if (!given(args, "index"))
            throw std::invalid_argument("Alignment needs the reference directory: --index is missing");
        command.insert(command.end(), {"--index", join_path(args.at("index").as_text(), "star_index")});
    } else {
        const ThreadSplit split = annotation_only_threads(threads);
        command.insert(command.end(), {"--reader-annotation-threads", std::to_string(split.readforge), "--bgzf-threads",
                                       std::to_string(split.bgzf), "--disable-alignment"});
    }
    if (given(args, "vdj_version")) command.push_back("--is-vdj");
    if (given(args, "star_params"))
        command.insert(command.end(), {"--star-params", "'" + args.at("star_params").as_text() + "'"});
    return command;
}

void run_forgelet(const Dict& args, const std::vector<std::string>& forgelet_extra_args) {
    support::log::info("Performing quality filtering and cell barcode identification.");
    support::shell::shell_command_log_stderr(forgelet_command(args, forgelet_extra_args));
}

}  // namespace forgedriver
