/*
 * Checks the command-line parser by handing it argument vectors built from string lists. One
 * helper puts the program name in front and ends the pointer array with a null; another adds extra
 * options after the four required option pairs. The tests cover comma lists that add up over
 * repeats, the last value winning for single options, defaults, and assay names. They also cover
 * the exit codes and standard-error text of a missing option and of the help.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "GenemeterState.h"

namespace {

// Taking the list by value lets the program name go in front without touching the caller's list;
// the pointers in argv point into this copy, so they stay valid for the whole call, and the count
// leaves out the closing null.
GenemeterSettings parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "Genemeter");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    return parseGenemeterArguments(static_cast<int>(arguments.size()), argv.data());
}

// Index 3 holds the assay value, which the assay test overwrites in place to try other names.
const std::vector<std::string> REQUIRED = {"--run-metadata", "meta.json",           "--assay", "WTA", "--gtf",
                                           "genes.gtf",      "--transcript-length", "t.json"};

std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> arguments = REQUIRED;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

TEST(CommandLineParsing, ListsFlagsAndDefaults) {
    const GenemeterSettings settings =
        parse(with({"--r2-bam", "a.bam,b.bam", "--r2-bam", "c.bam", "--exclude-intronic-reads", "--threads", "3",
                    "--extra-seqs", "x.fa,,y.fa", "--umi-option", "2"}));
    EXPECT_EQ(settings.bamFiles, (std::vector<std::string>{"a.bam", "b.bam", "c.bam"}));
    EXPECT_EQ(settings.extraSequences, (std::vector<std::string>{"x.fa", "", "y.fa"}));
    EXPECT_TRUE(settings.excludeIntronicReads);
    EXPECT_EQ(settings.threads, 3u);
    EXPECT_EQ(settings.umiOption, R1_AND_AB_UMI);
    EXPECT_EQ(settings.qualityMetricsFile, "ReadQualityMetrics.json");
    EXPECT_EQ(settings.metadataFile, "meta.json");
    // Parsing with --threads 3 also leaves the shared read semaphore at 3.
    EXPECT_EQ(gReadSemaphore.load(), 3u);

    const GenemeterSettings defaults =
        parse(with({"--r2-bam", "", "--gtf", "other.gtf", "--quality-metrics", "q.json"}));
    EXPECT_TRUE(defaults.bamFiles.empty());
    EXPECT_EQ(defaults.gtfFile, "other.gtf");  // a single-valued option keeps its last value
    EXPECT_EQ(defaults.qualityMetricsFile, "q.json");
    EXPECT_EQ(defaults.umiOption, AB_UMI_ONLY);
    EXPECT_FALSE(defaults.excludeIntronicReads);
    EXPECT_GE(defaults.threads, 1u);
}

TEST(CommandLineParsing, AssayTypes) {
    std::vector<std::string> arguments = with({"--r2-bam", "a.bam"});
    arguments[3] = "targeted";
    EXPECT_EQ(parse(arguments).assay, AssayType::TARGETED);
    arguments[3] = "ATAC";
    EXPECT_THROW(parse(arguments), std::runtime_error);
}

TEST(CommandLineParsing, MissingRequiredOptionEndsWithOne) {
    EXPECT_EXIT(parse({"--run-metadata", "meta.json"}), ::testing::ExitedWithCode(1), "Missing Required Option");
}

// Asked for, the help goes to standard error (captured here, while standard output is dropped) and
// the process ends with 0.
TEST(CommandLineParsing, HelpGoesToStandardError) {
    // This runs in the child process of the death test, so sending standard output to the null
    // device there leaves only standard error to be matched against the usage text.
    const auto helpOnStandardError = [](const std::string& flag) {
        const int discard = open("/dev/null", O_WRONLY);
        dup2(discard, STDOUT_FILENO);
        parse({flag});
    };
    for (const std::string flag : {"--HELP", "--help"}) {
        EXPECT_EXIT(helpOnStandardError(flag), ::testing::ExitedWithCode(0), "\nUsage: Genemeter --assay AssayType")
            << flag;
    }
}

}  // namespace
