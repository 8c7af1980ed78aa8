#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "ReadforgeOptions.h"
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

std::vector<std::string> check_forgelet_extra_args(const std::vector<std::string>& forgelet_extra_args) {
    std::vector<std::string> words;
    for (size_t i = 0; i < forgelet_extra_args.size(); ++i) {
        const std::string& word = forgelet_extra_args[i];
        if (!word.starts_with("--"))
            throw std::invalid_argument("Unexpected argument '" + word +
                                        "': forgedriver takes no words besides its options and Readforge's");
        const size_t equals = word.find('=');
        const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const readforge_options::Option* known = readforge_options::find(name);
        if (known == nullptr)
            throw std::invalid_argument("Unknown option " + word.substr(0, equals) +
                                        ": neither forgedriver nor Readforge, to which forgedriver passes the options "
                                        "it does not know, has it (see forgedriver --help and Readforge --help)");
        const bool takes_value = known->takes != readforge_options::Takes::FLAG;
        if (!takes_value && equals != std::string::npos)
            throw std::invalid_argument("The option --" + name + " takes no value: " + word);
        // Readforge reads a value only as the word after its option.
        words.push_back("--" + name);
        if (equals != std::string::npos) {
            words.push_back(word.substr(equals + 1));
        } else if (takes_value) {
            if (i + 1 == forgelet_extra_args.size())
                throw std::invalid_argument("The option --" + name + " needs a value");
            words.push_back(forgelet_extra_args[++i]);
        }
    }
    return words;
}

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
