/*
 * Builds the Readforge command lines and guards the options that the user passes through to
 * Readforge. check_forgelet_extra_args first turns the unknown words into a normalized list of
 * options and values, which option_names, user_gave and refuse_options_set_by_forgedriver rely on.
 * refuse_options_set_by_forgedriver then rejects the options that forgedriver supplies on the
 * current road. forgelet_command builds the WTA or Targeted call and atac_forgelet_extra_args
 * extends the ATAC words; each splits threads between Readforge and BGZF and keeps any tuning
 * value the user set.
 */
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "ReadforgeOptions.h"
#include "Text.h"
#include "forgedriver/Forgedriver.h"
#include "support/PackageLogger.h"

namespace forgedriver {

namespace {

// A key that is absent and one that holds none both count as not given.
bool given(const Dict& args, std::string_view key) { return args.contains(key) && !args.at(key).is_none(); }

bool flag(const Dict& args, std::string_view key) { return given(args, key) && args.at(key).as_bool(); }

// The seed may arrive as an int, as the parser default does, or as text, and is passed on as text
// either way.
std::string seed_text(const support::Value& seed) {
    return seed.is_int() ? std::to_string(seed.as_int()) : seed.as_text();
}

std::string join_path(const std::string& folder, const std::string& entry) {
    return (std::filesystem::path(folder) / entry).string();
}

enum class Road { ALIGNED, ANNOTATION_ONLY, ATAC };

// ATAC is one road whether or not alignment is disabled; for the other assays disable_alignment
// picks the road.
Road road_of(const Dict& args) {
    if (args.at("assay").as_text() == "ATAC") return Road::ATAC;
    return flag(args, "disable_alignment") ? Road::ANNOTATION_ONLY : Road::ALIGNED;
}

std::string road_name(const Dict& args) {
    const std::string assay = args.at("assay").as_text();
    if (road_of(args) == Road::ANNOTATION_ONLY) return assay + " road without alignment";
    return assay + " road";
}

// A Readforge option that forgedriver gives Readforge itself (or that contradicts what it gives), with the reason
// and what a user does instead.
struct SetByForgedriver {
    std::string option;
    std::string reason;
};

SetByForgedriver own(const std::string& option, const std::string& forgedriver_option) {
    return {option, "forgedriver sets it itself; use forgedriver's " + forgedriver_option};
}

// Run name, seed, assay, threads and the lane options are refused on every road. ATAC adds
// disable-alignment, write-paired-end and write-stdout. The other roads add is-vdj, use-star-long
// and star-params, plus index when aligning or disable-alignment when not.
std::vector<SetByForgedriver> set_by_forgedriver(Road road) {
    std::vector<SetByForgedriver> set = {own("run-name", "--run-name"), own("seed", "--pass3-seed"),
                                         own("assay", "--assay"), own("threads", "--threads")};
    for (const char* lanes :
         {"pipeline", "r1-fastqs", "r2-fastqs", "library", "bead-versions", "index-read-orientations"})
        set.push_back({lanes, std::string("forgedriver gives Readforge the run's lanes itself") +
                                  (road == Road::ATAC ? "" : " (in --pipeline)") +
                                  "; give them with forgedriver's --reads (their libraries, bead versions and "
                                  "orientations come from the read files)"});
    if (road == Road::ATAC) {
        set.insert(set.end(),
                   {own("disable-alignment", "--disable-alignment to skip the alignment after Readforge"),
                    {"write-paired-end", "forgedriver sets it itself: both mates are always written on this road"},
                    {"write-stdout", "forgedriver aligns the annotated read files that Readforge writes"}});
        return set;
    }
    set.insert(set.end(), {own("is-vdj", "--vdj-version"), own("use-star-long", "--use-star-long"),
                           own("star-params", "--star-params")});
    set.push_back(road == Road::ALIGNED ? own("index", "--index") : own("disable-alignment", "--disable-alignment"));
    return set;
}

// The option names (without dashes) among words as check_forgelet_extra_args returns them.
std::vector<std::string> option_names(const std::vector<std::string>& words) {
    std::vector<std::string> names;
    // In the normalized form a value-taking option is followed by exactly one value word, which is
    // skipped even if it starts with --.
    for (size_t i = 0; i < words.size(); ++i) {
        if (!words[i].starts_with("--")) continue;
        const std::string name = words[i].substr(2);
        names.push_back(name);
        const readforge_options::Option* known = readforge_options::find(name);
        // Unknown names skip no value word; check_forgelet_extra_args has already refused them.
        if (known != nullptr && known->takes != readforge_options::Takes::FLAG) ++i;
    }
    return names;
}

bool user_gave(const std::vector<std::string>& forgelet_extra_args, std::string_view option) {
    const std::vector<std::string> names = option_names(forgelet_extra_args);
    return std::find(names.begin(), names.end(), option) != names.end();
}

// Adds forgedriver's own value of a tuning option, unless the user gave one: Readforge takes the last value given,
// and the user's must not be overridden.
void add_tuning(std::vector<std::string>& command, const std::vector<std::string>& forgelet_extra_args,
                const std::string& option, const std::string& value) {
    // substr(2) drops the leading dashes so the name compares with option_names.
    if (!user_gave(forgelet_extra_args, option.substr(2))) command.insert(command.end(), {option, value});
}

}  // namespace

// Throws at the first user option that forgedriver sets on this road, giving the reason and the
// forgedriver option to use instead.
void refuse_options_set_by_forgedriver(const Dict& args, const std::vector<std::string>& forgelet_extra_args) {
    const std::vector<SetByForgedriver> set = set_by_forgedriver(road_of(args));
    for (const std::string& name : option_names(forgelet_extra_args)) {
        const auto found =
            std::find_if(set.begin(), set.end(), [&](const SetByForgedriver& own) { return own.option == name; });
        if (found != set.end())
            throw std::invalid_argument("The Readforge option --" + name + " cannot be given to forgedriver on the " +
                                        road_name(args) + ": " + found->reason);
    }
}

// Each word must start with -- and name a known Readforge option. --opt=value becomes --opt
// followed by value. A value-taking option without = takes the next word as its value whatever it
// looks like, and fails if it is last. A flag written with = is refused.
std::vector<std::string> check_forgelet_extra_args(const std::vector<std::string>& forgelet_extra_args) {
    std::vector<std::string> words;
    for (size_t i = 0; i < forgelet_extra_args.size(); ++i) {
        const std::string& word = forgelet_extra_args[i];
        if (!word.starts_with("--"))
            throw std::invalid_argument("Unexpected argument '" + word +
                                        "': forgedriver takes no words besides its options and Readforge's");
        // Only the first = splits, so --opt=a=b gives the value a=b.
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

std::string star_index_dir(const Dict& args) {
    if (!given(args, "index"))
        throw std::invalid_argument("Alignment needs the reference directory: --index is missing");
    return join_path(args.at("index").as_text(), "star_index");
}

// Sixteen or more threads give BGZF 6 and fewer give it 2, and Readforge gets the rest but at
// least 2. So 8 threads split into 6 for Readforge and 2 for BGZF, while 3 threads give 2 and 2,
// more than the total.
ThreadSplit annotation_only_threads(int64_t threads) {
    ThreadSplit split;
    split.bgzf = threads >= 16 ? 6 : 2;
    split.readforge = std::max<int64_t>(2, threads - split.bgzf);
    return split;
}

// Same split as annotation_only_threads, but Readforge may drop to 1: 2 threads give Readforge 1
// and BGZF 2.
ThreadSplit atac_threads(int64_t threads) {
    ThreadSplit split;
    split.bgzf = threads >= 16 ? 6 : 2;
    split.readforge = std::max<int64_t>(1, threads - split.bgzf);
    return split;
}

// The user's words come right after the fixed ones, so forgedriver's tuning values would come
// later and win; add_tuning therefore skips an option the user gave. For ATAC the command ends
// after the user's words.
std::vector<std::string> forgelet_command(const Dict& args, const std::vector<std::string>& forgelet_extra_args) {
    const std::string& assay = args.at("assay").as_text();
    std::vector<std::string> command = {
        "Readforge", "--run-name", args.at("run_name").as_text(), "--seed", seed_text(args.at("pass3_seed")),
        "--assay",   assay};
    command.insert(command.end(), forgelet_extra_args.begin(), forgelet_extra_args.end());
    if (assay != "WTA" && assay != "Targeted") return command;
    const int64_t threads = args.at("threads").as_int();
    command.insert(command.end(), {"--pipeline", "fastq_read_pairs.json", "--threads", std::to_string(threads)});
    // Aligning passes the star_index folder inside --index. Without alignment the threads are
    // split and alignment is switched off.
    if (!flag(args, "disable_alignment")) {
        command.insert(command.end(), {"--index", star_index_dir(args)});
    } else {
        const ThreadSplit split = annotation_only_threads(threads);
        add_tuning(command, forgelet_extra_args, "--reader-annotation-threads", std::to_string(split.readforge));
        add_tuning(command, forgelet_extra_args, "--bgzf-threads", std::to_string(split.bgzf));
        command.push_back("--disable-alignment");
    }
    if (given(args, "vdj_version")) command.push_back("--is-vdj");
    // The STAR parameters are wrapped in single quotes and passed as one word.
    if (given(args, "star_params"))
        command.insert(command.end(), {"--star-params", "'" + args.at("star_params").as_text() + "'"});
    return command;
}

std::vector<std::string> atac_forgelet_extra_args(const std::vector<std::string>& forgelet_extra_args,
                                                  const std::vector<LaneRecord>& library_info, const NamedPipes& pipes,
                                                  int64_t threads) {
    // Copies the user's words so the caller's list stays unchanged. --threads is always
    // forgedriver's own value, while --bgzf-threads is added only if the user gave none.
    std::vector<std::string> local = forgelet_extra_args;
    const ThreadSplit split = atac_threads(threads);
    local.insert(local.end(), {"--threads", std::to_string(split.readforge)});
    add_tuning(local, forgelet_extra_args, "--bgzf-threads", std::to_string(split.bgzf));
    // pipes.readforge must hold at least two names, for R1 and R2, or at throws. Bead versions,
    // orientations and libraries are built by joined from those fields of the lane records.
    local.insert(local.end(), {"--r1-fastqs", pipes.readforge.at(0), "--r2-fastqs", pipes.readforge.at(1),
                               "--bead-versions", joined(library_info, "beadVersion"), "--index-read-orientations",
                               joined(library_info, "indexReadOrientation"), "--library",
                               joined(library_info, "library"), "--write-paired-end", "--disable-alignment"});
    return local;
}

void run_forgelet(const Dict& args, const std::vector<std::string>& forgelet_extra_args) {
    support::log::info("Performing quality filtering and cell barcode identification.");
    support::shell::shell_command_log_stderr(forgelet_command(args, forgelet_extra_args), ending_with_the_step());
}

}  // namespace forgedriver
