#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "ForgedriverTestSupport.h"
#include "forgedriver/Forgedriver.h"
#include "support/Errors.h"

namespace {

using forgedriver::cli;
using support::Value;

TEST(ForgedriverCommandLine, ParsesOwnOptionsAndPassesTheRestOnInOrder) {
    const auto [args, extra] = cli({"--reads", "a_R1.fastq.gz,,b_R2.fastq.gz,", "--assay", "WTA", "--r2-length-min",
                                    "30", "--thr=4", "--write-filtered-read-pairs", "--use-star-long", "auto"});
    EXPECT_EQ(args.at("reads").as_texts(), (std::vector<std::string>{"a_R1.fastq.gz", "", "b_R2.fastq.gz", ""}));
    EXPECT_EQ(args.at("threads"), Value(4));
    EXPECT_EQ(args.at("use_star_long"), Value("auto"));
    EXPECT_EQ(extra, (std::vector<std::string>{"--r2-length-min", "30", "--write-filtered-read-pairs"}));
    EXPECT_EQ(args.at("pass3_seed"), Value(115123145));
    EXPECT_EQ(args.at("bwa_mem2_params"), Value(""));
    EXPECT_TRUE(args.at("index").is_none());
    EXPECT_EQ(args.at("disable_alignment"), Value(false));
}

// Every --reads counts, in any written form; the other options keep the last value given.
TEST(ForgedriverCommandLine, TakesTheFilesOfEveryReads) {
    const auto [args, extra] = cli({"--reads", "A_R1.fastq.gz,A_R2.fastq.gz", "--assay", "ATAC", "--run-name", "X",
                                    "--reads=B_R1.fastq.gz", "--rea", "B_R2.fastq.gz", "--run-name", "Y"});
    EXPECT_EQ(args.at("reads").as_texts(),
              (std::vector<std::string>{"A_R1.fastq.gz", "A_R2.fastq.gz", "B_R1.fastq.gz", "B_R2.fastq.gz"}));
    EXPECT_EQ(args.at("run_name"), Value("Y"));
    EXPECT_TRUE(extra.empty());
}

TEST(ForgedriverCommandLine, KeepsTheSeedAsText) {
    EXPECT_EQ(cli({"--reads", "r", "--assay", "ATAC", "--pass3-seed", "7"}).first.at("pass3_seed"), Value("7"));
}

TEST(ForgedriverCommandLine, RefusesBadCommandLinesWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--assay", "WTA"},                                             // no --reads
        {"--reads", "r"},                                               // no --assay
        {"--reads", "r", "--assay", "atac"},                            // choices compared exactly
        {"--reads", "r", "--assay", "WTA", "--threads", "x"},           // not an integer
        {"--reads", "r", "--assay", "WTA", "--use-star-long"},          // needs a value
        {"--reads", "r", "--assay", "WTA", "--s", "x"},                 // ambiguous prefix
        {"--reads", "r", "--assay", "WTA", "--use-star-long", "foo"},   // not a word of the three
        {"--reads", "r", "--assay", "WTA", "--use-star-long", "TRUE"},  // compared exactly, as --assay
    };
    for (const auto& words : cases) {
        try {
            cli(words);
            ADD_FAILURE() << "accepted: " << words.back();
        } catch (const support::SystemExit& exit) {
            EXPECT_EQ(exit.status(), 2) << words.back();
        }
    }
}

// Words that Readforge would refuse are refused before anything runs, naming them.
TEST(ForgedriverCommandLine, PassesOnOnlyReadforgeOptions) {
    using Words = std::vector<std::string>;
    for (const Words& accepted : {Words{}, Words{"--r2-length-min", "30", "--write-filtered-read-pairs"},
                                  Words{"--quality-score-min=20", "--include-cell-key", "--extra-seqs", "x.fa"}})
        EXPECT_NO_THROW(forgedriver::check_forgelet_extra_args(accepted));
    struct Case {
        Words words;
        std::string message;
    };
    const std::vector<Case> refused = {
        {{"--x", "1"}, "Unknown option --x: neither forgedriver nor Readforge"},
        {{"--r2-length-min", "30", "--r2-lenght-min", "30"}, "Unknown option --r2-lenght-min"},
        {{"--bogus=3"}, "Unknown option --bogus"},
        {{"stray"}, "Unexpected argument 'stray'"},
        {{"--r2-length-min"}, "--r2-length-min needs a value"},
        {{"--include-cell-key=yes"}, "--include-cell-key takes no value"},
    };
    for (const Case& c : refused) {
        try {
            forgedriver::check_forgelet_extra_args(c.words);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

struct ReadforgeOption {
    std::string name;
    bool takesValue;
};

// The options of Readforge's usage line, "[--name Value]" or "[--name]", as Readforge itself prints them (on
// standard error).
std::vector<ReadforgeOption> readforgeOptions() {
    fdtest::WorkDir dir;
    const fdtest::Outcome help = fdtest::run({fdtest::binDir() + "/Readforge", "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    const std::string usage = help.err.substr(0, help.err.find("\n\n"));
    std::vector<ReadforgeOption> options;
    const std::regex item(R"(\[(--[a-z0-9-]+)( [A-Za-z0-9_]+)?\])");
    for (std::sregex_iterator at(usage.begin(), usage.end(), item), end; at != end; ++at)
        options.push_back({(*at)[1].str(), (*at)[2].matched});
    return options;
}

// The words forgedriver gives Readforge on the road of `args`, after the user's `extra` (one library on ATAC).
std::vector<std::string> readforgeCommand(support::Dict args, const std::vector<std::string>& extra) {
    args.set("threads", 20);
    args.set("run_name", "R");
    if (args.at("assay").as_text() != "ATAC") return forgedriver::forgelet_command(args, extra);
    const support::Dict lane{
        {"library", Value("L")}, {"beadVersion", Value("Nova")}, {"indexReadOrientation", Value("Forward")}};
    forgedriver::NamedPipes pipes;
    pipes.readforge = {"r1.pipe", "r2.pipe"};
    return forgedriver::forgelet_command(args, forgedriver::atac_forgelet_extra_args(extra, {lane}, pipes, 20));
}

// A pipeline author sets any Readforge option through forgedriver: on each road, each option of Readforge's help is
// one of forgedriver's own (which it translates), or is refused before any work because forgedriver gives it itself
// on that road (naming what to use instead), or reaches Readforge as the only word of its option, so that Readforge,
// which takes the last value given, sees the user's.
TEST(ForgedriverCommandLine, HandsEveryReadforgeOptionOn) {
    const std::vector<ReadforgeOption> options = readforgeOptions();
    ASSERT_FALSE(options.empty());
    const auto own = cli({"--reads", "r", "--assay", "WTA"}).first;
    const std::vector<std::vector<std::string>> roads = {
        {"--assay", "WTA", "--index", "ref"}, {"--assay", "Targeted", "--disable-alignment"}, {"--assay", "ATAC"}};
    for (const auto& road : roads) {
        for (const ReadforgeOption& option : options) {
            SCOPED_TRACE(road[1] + (road.size() == 3 ? " without alignment " : " ") + option.name);
            std::string field = option.name.substr(2);
            std::replace(field.begin(), field.end(), '-', '_');
            if (own.contains(field)) continue;
            std::vector<std::string> passed = {option.name};
            if (option.takesValue) passed.push_back("7");
            std::vector<std::string> words = {"--reads", "r"};
            words.insert(words.end(), road.begin(), road.end());
            words.insert(words.end(), passed.begin(), passed.end());
            const auto [args, extra] = cli(words);
            EXPECT_EQ(extra, passed);
            try {
                EXPECT_EQ(forgedriver::check_forgelet_extra_args(extra), passed);
                forgedriver::refuse_options_set_by_forgedriver(args, extra);
            } catch (const std::invalid_argument& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find("The Readforge option " + option.name + " cannot be given to forgedriver"),
                          std::string::npos)
                    << message;
                const std::vector<std::string> alone = readforgeCommand(args, {});
                const auto gives = [&alone](const std::string& name) {
                    return std::count(alone.begin(), alone.end(), name) == 1;
                };
                const bool lane =
                    message.find("forgedriver gives Readforge the run's lanes itself") != std::string::npos;
                // The lanes reach Readforge in the --pipeline file (WTA) or as --r1-fastqs and the rest (ATAC);
                // --is-vdj follows --vdj-version;
                // --write-stdout would send away the reads forgedriver aligns.
                EXPECT_TRUE(gives(option.name) || (lane && (gives("--pipeline") || gives("--r1-fastqs"))) ||
                            option.name == "--is-vdj" || option.name == "--write-stdout")
                    << "refused although forgedriver does not give it: " << message;
                continue;
            }
            const std::vector<std::string> command = readforgeCommand(args, extra);
            EXPECT_EQ(std::count(command.begin(), command.end(), option.name), 1);
            const auto at = std::find(command.begin(), command.end(), option.name);
            if (option.takesValue && at != command.end()) {
                EXPECT_EQ(*(at + 1), "7");
            }
        }
    }
}

TEST(ForgedriverCommandLine, HelpShowsTextsAndDefaults) {
    const std::string help = forgedriver::make_parser().help();
    for (const char* text : {"Check input fastq files for integrity, call cell barcodes and align reads.",
                             "peak regionsfor generating", "\"auto\", \"true\", \"false\"", "115123145"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

TEST(ForgedriverCommandLine, ClampsTheThreadBudget) {
    struct Case {
        Value threads;
        int64_t available;
        int64_t expected;
    };
    for (const Case& c : {Case{Value(0), 8, 1}, Case{Value(-3), 8, 1}, Case{Value(500), 8, 128},
                          Case{Value(), 256, 128}, Case{Value(), 6, 6}, Case{Value(24), 256, 24}})
        EXPECT_EQ(forgedriver::clamp_threads(c.threads, c.available), c.expected);
}

}  // namespace
