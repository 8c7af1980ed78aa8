// The Readforge program's checks before any read is processed.
#include <gtest/gtest.h>

#include <filesystem>

#include "FastqFiles.h"
#include "ProgramRunner.h"
#include "ReadforgeOptions.h"
#include "TestFiles.h"

namespace {

// Each test gets a fresh fixture, so each gets its own scratch folder, and the program runs with
// that folder as its working directory.
class ReadforgeProgram : public testing::Test {
protected:
    // Puts the built program's path in front of the arguments. The run starts in the scratch
    // folder, so outputs such as ReadQualityMetrics.json appear there, which is where the later
    // tests look for them.
    ProgramResult readforge(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), builtProgram("Readforge"));
        return runProgram(arguments, folder.path.string());
    }
    // The ScratchFolder constructor first deletes anything left under this name by an earlier run
    // of the same process id.
    ScratchFolder folder{"readforge_program"};
};

// Help asked for is the answer, on standard error with status 0, wherever the flag stands; it lists every option.
TEST_F(ReadforgeProgram, HelpGoesToStandardError) {
    // The third list puts an upper-case --HELP after a valued option and before a --r1-fastqs that
    // has no value, so help must win over case and over the parsing error that would follow.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--threads", "2", "--HELP", "--r1-fastqs"}}) {
        const ProgramResult run = readforge(arguments);
        EXPECT_EQ(run.status, 0) << arguments.back();
        EXPECT_EQ(run.out, "") << arguments.back();
        // rfind at position 0 only tests that the text starts with this prefix.
        EXPECT_EQ(run.err.rfind("Usage: Readforge ", 0), 0U) << run.err;
        for (const readforge_options::Option& option : readforge_options::OPTIONS) {
            const std::string line = "\n    --" + std::string(option.name);
            // Each option must start its own line indented four spaces and end at a space or
            // newline. This way a name that is only the front of a longer option, such as --r1
            // inside --r1-fastqs, does not count as listed.
            EXPECT_TRUE(run.err.find(line + " ") != std::string::npos || run.err.find(line + "\n") != std::string::npos)
                << option.name;
        }
    }
}

TEST_F(ReadforgeProgram, InputListsAreChecked) {
    // Both empty lists are reported in the same run, so the checks go on after the first failure.
    // --disable-alignment keeps an index from being required.
    ProgramResult run = readforge({"--r1-fastqs", "", "--r2-fastqs", "", "--disable-alignment"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("No R1 files present"), std::string::npos);
    EXPECT_NE(run.err.find("No R2 files present"), std::string::npos);

    // Three R1 names against two R2 names. The count mismatch must be reported even though none of
    // these files exist.
    run = readforge({"--r1-fastqs", "a,b,c", "--r2-fastqs", "a,b", "--disable-alignment"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("The number of read pair files R1 (3) is not equal to R2 (2)"), std::string::npos);
}

TEST_F(ReadforgeProgram, MissingFilesAreReportedLastPairFirst) {
    const std::string r1 = folder.file("present_R1.fastq", "");
    const std::string r2 = folder.file("present_R2.fastq", "");
    // The pairs are (present R1, gone R2) and (gone R1, present R2). The assertions below require
    // the second pair's R1 to be reported before the first pair's R2.
    const ProgramResult run =
        readforge({"--r1-fastqs", r1 + ",gone_R1.fastq", "--r2-fastqs", "gone_R2.fastq," + r2, "--disable-alignment"});
    EXPECT_EQ(run.status, 1);
    const size_t secondPairR1 = run.err.find("The following R1 file does not exist: gone_R1.fastq");
    const size_t firstPairR2 = run.err.find("The following R2 file does not exist: gone_R2.fastq");
    ASSERT_NE(secondPairR1, std::string::npos);
    ASSERT_NE(firstPairR2, std::string::npos);
    EXPECT_LT(secondPairR1, firstPairR2);
    EXPECT_NE(run.err.find("A problem was encountered with the input reads files"), std::string::npos);
}

TEST_F(ReadforgeProgram, UnsafeNamesAndBadNumbersEndTheRun) {
    const std::string r1 = folder.file("x_R1.fastq", "");
    const std::string r2 = folder.file("x_R2.fastq", "");
    // Each case adds one bad value to otherwise valid input. The cases are a library name with a
    // parent step or a leading dash, a non-numeric thread count, an unknown bead version, an
    // unknown assay, and a configuration whose Minimum Read Overlap is not a number.
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
             {"--library", "../escape"},
             {"--library", "-dash"},
             {"--threads", "abc"},
             {"--bead-versions", "V9"},
             {"--assay", "RNA"},
             {"--config", folder.file("c.yml", "Readforge: {Minimum Read Overlap: x}")}}) {
        std::vector<std::string> arguments = {"--r1-fastqs", r1, "--r2-fastqs", r2, "--disable-alignment"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const ProgramResult run = readforge(arguments);
        EXPECT_EQ(run.status, 1) << extra.back() << run.err;
        // A missing metrics file shows that the run stopped before any reads were counted.
        EXPECT_FALSE(std::filesystem::exists(folder / "ReadQualityMetrics.json"));
    }
}

// Input that would otherwise be ignored, leaving a setting at its default unnoticed, ends the run
// before any read is processed, naming the word or the file.
TEST_F(ReadforgeProgram, IgnoredOptionsAndExtraFilesAreRefused) {
    const std::string r1 = folder.file("y_R1.fastq", "");
    const std::string r2 = folder.file("y_R2.fastq", "");
    // The index folder exists and alignment is left on, so the run would reach STAR unless the
    // earlier checks stop it.
    std::filesystem::create_directory(folder / "idx");
    // A directory with a FASTA-like name, for the not-a-regular-file case.
    std::filesystem::create_directory(folder / "folder.fa");
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    // The cases, in order, are a value glued to its flag with '=', a misspelt flag, a stray word,
    // a run name that starts with a dash, a missing extra sequence file and a directory given as
    // one. Each message must name the offending word or file.
    for (const Case& c : std::vector<Case>{
             {{"--run-name=-dash"},
              "Unknown option flag: --run-name=-dash (an option's value is the next word: --run-name -dash)"},
             {{"--threds", "4"}, "Unknown option flag: --threds\n"},
             {{"second_R2.fastq"}, "Unexpected word: second_R2.fastq (no option takes it"},
             {{"--run-name", "-dash"}, "The run name \"-dash\" cannot be used to name output files"},
             {{"--extra-seqs", "gone.fa"},
              "The extra sequence file \"gone.fa\" cannot be read: No such file or directory"},
             {{"--extra-seqs", folder / "folder.fa"},
              "The extra sequence file \"" + (folder / "folder.fa") + "\" cannot be read: not a regular file"}}) {
        std::vector<std::string> arguments = {"--r1-fastqs", r1, "--r2-fastqs", r2, "--index", folder / "idx"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const ProgramResult run = readforge(arguments);
        EXPECT_EQ(run.status, 1) << c.extra.front() << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Neither the genome load nor an aligned BAM may appear, so the refusal came before
        // alignment started.
        EXPECT_EQ(run.err.find("Loading STAR genome"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder / "null_y_Aligned.out.bam")) << run.err;
    }
}

// A configuration file given with --config that cannot be used ends the run before any work,
// naming the file and the cause.
TEST_F(ReadforgeProgram, NamedConfigurationThatCannotBeUsedEndsTheRun) {
    const std::string r1 = folder.file("z_R1.fastq", "");
    const std::string r2 = folder.file("z_R2.fastq", "");
    std::filesystem::create_directory(folder / "idx");
    std::filesystem::create_directory(folder / "conf.d");
    // The causes, in order, are a missing file, a directory, text that does not parse as YAML, and
    // YAML that is a plain string rather than a mapping.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {folder / "gone.yml", "No such file or directory"},
        {folder / "conf.d", "Is a directory"},
        {folder.file("broken.yml", "Readforge: {Minimum Read Overlap: [\n"), "not YAML: "},
        {folder.file("words.yml", "some words\n"), "its YAML is not a mapping of settings"},
    };
    for (const auto& [file, cause] : cases) {
        const ProgramResult run =
            readforge({"--r1-fastqs", r1, "--r2-fastqs", r2, "--index", folder / "idx", "--config", file});
        EXPECT_EQ(run.status, 1) << file << run.err;
        EXPECT_NE(run.err.find("Cannot use the configuration file " + file + ": " + cause), std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("Loading STAR genome"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder / "ReadQualityMetrics.json"));
    }
}

TEST_F(ReadforgeProgram, MetricsFileThatCannotBeWrittenFailsTheRun) {
    // Small but real read files, so the run gets as far as writing metrics.
    const std::string r1 = folder.file("few_R1.fastq", fastqText("R1", 0, 3, 60));
    const std::string r2 = folder.file("few_R2.fastq", fastqText("R2", 0, 3, 60));
    // A directory standing where the metrics file goes makes the final write fail.
    std::filesystem::create_directory(folder / "ReadQualityMetrics.json");
    const ProgramResult run =
        readforge({"--r1-fastqs", r1, "--r2-fastqs", r2, "--disable-alignment", "--threads", "2"});
    EXPECT_EQ(run.status, 1) << run.err;
    // Even when the file cannot be written, the metrics text still reaches standard error. The
    // directory is left untouched and no .tmp file is left behind.
    EXPECT_NE(run.err.find("\"Combined_stats\""), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::is_directory(folder / "ReadQualityMetrics.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "ReadQualityMetrics.json.tmp"));
}

}  // namespace
