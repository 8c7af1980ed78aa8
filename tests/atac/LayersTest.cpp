/*
 * Checks the command-line layers that stand in for the aligner and the peak caller, using programs
 * from the PROJECT_BIN_DIR build folder. The aligner layer must answer version like bwa, fail
 * clearly when bwa cannot be found on PATH, and produce bwa's exact output apart from @PG header
 * lines. The peak-caller layer must pass callpeak arguments unchanged to macs2 and reject, with
 * exit code 2 and a message naming the word, subcommands and options listed in the test.
 */
#include <gtest/gtest.h>

#include "AtacTestSupport.h"
#include "SimulateAtac.h"

using support::shell::run_captured;

namespace {

// Requires PROJECT_BIN_DIR to be set; a null getenv result here is not guarded.
std::string program(const std::string& name) { return std::string(std::getenv("PROJECT_BIN_DIR")) + "/" + name; }

// Keeps every SAM line except those beginning with @PG, which record the program and its command
// line and so differ between the two runs.
std::string withoutProgramLines(const std::string& sam) {
    std::string out;
    for (std::size_t start = 0; start < sam.size();) {
        const std::size_t end = sam.find('\n', start) + 1;
        if (sam.compare(start, 3, "@PG") != 0) out += sam.substr(start, end - start);
        start = end;
    }
    return out;
}

}  // namespace

TEST(AlignerLayer, AnswersVersionWithBwasVersion) {
    auto run = run_captured({program("bwa-mem2"), "version"});
    EXPECT_EQ(run.returncode, 0);
    // The layer must print exactly this one line with exit code 0.
    EXPECT_EQ(run.out, "0.7.17-r1188\n");
    TemporaryFolder empty("atacpath");
    const std::string path = std::getenv("PATH");
    // With PATH pointing only at an empty folder, bwa cannot be found. PATH is restored before the
    // expectations run so later commands still work.
    setenv("PATH", empty.path.c_str(), 1);
    run = run_captured({program("bwa-mem2"), "version"});
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(run.returncode, 1);
    EXPECT_NE(run.err.find("bwa cannot be started"), std::string::npos) << run.err;
}

TEST(AlignerLayer, IndexesAndAlignsExactlyAsBwa) {
    ScratchDirectory scratch;
    simulate::AtacSpec spec;
    spec.contigLengths = {20000};
    spec.regions = 2;
    spec.fragmentsPerRegion = 20;
    const simulate::AtacTruth truth = simulate::simulateAtac(spec);
    simulate::writeAtacFasta(truth, "genome.fa");
    simulate::writeAtacFastqPair(truth, ".", "L1");
    // Builds the index through the layer, and the same files are then used by both the layer and
    // plain bwa.
    ASSERT_EQ(run_captured({program("bwa-mem2"), "index", "genome.fa"}).returncode, 0);
    // -C makes bwa copy each FASTQ comment into the SAM record, which is how the CB:Z: cell tags
    // checked below appear.
    const auto layer = run_captured({program("bwa-mem2"), "mem", "-C", "-t", "2", "genome.fa",
                                     "L1_R1.annotated.fastq.gz", "L1_R2.annotated.fastq.gz"});
    const auto plain = run_captured(
        {"bwa", "mem", "-C", "-t", "2", "genome.fa", "L1_R1.annotated.fastq.gz", "L1_R2.annotated.fastq.gz"});
    ASSERT_EQ(layer.returncode, 0) << layer.err;
    EXPECT_EQ(withoutProgramLines(layer.out), withoutProgramLines(plain.out));
    EXPECT_NE(layer.out.find("\tCB:Z:"), std::string::npos);
}

TEST(AlignerLayer, RefusesAnIndexOnlyTheOriginalAlignerReads) {
    ScratchDirectory scratch;
    writeWholeFile("own.fa.0123", "");
    writeWholeFile("own.fa.ann", "");
    writeWholeFile("r1.fq", "");
    // With own.fa.0123 next to own.fa, the layer must fail with exit code 1 and name that file in
    // its error.
    const auto run = run_captured({program("bwa-mem2"), "mem", "-t", "1", "own.fa", "r1.fq"});
    EXPECT_EQ(run.returncode, 1);
    EXPECT_NE(run.err.find("own.fa.0123"), std::string::npos) << run.err;
    // An unknown subcommand also exits with 1.
    EXPECT_EQ(run_captured({program("bwa-mem2"), "frobnicate"}).returncode, 1);
}

TEST(PeakCallerLayer, RunsMacs2UnchangedAndRefusesWhatOnlyTheNewerCallerKnows) {
    const auto version = run_captured({program("macs3"), "--version"});
    EXPECT_EQ(version.returncode, 0);
    // The version text may appear on stdout or stderr, so both are searched.
    EXPECT_NE((version.out + version.err).find("2.2.7"), std::string::npos);

    FakePrograms fakes;
    // The fake macs2 only echoes its arguments, which shows exactly what the layer forwards.
    fakes.add("macs2", "echo \"$@\"");
    const auto passed = run_captured({program("macs3"), "callpeak", "-t", "a b.bed", "--shift", "-100"});
    EXPECT_EQ(passed.returncode, 0);
    EXPECT_EQ(passed.out, "callpeak -t a b.bed --shift -100\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"hmmratac", "-i", "x.bam"}, "hmmratac"},
        {{"callvar", "-b", "x"}, "callvar"},
        {{"callpeak", "-t", "x", "--format", "FRAG"}, "--format FRAG"},
        {{"callpeak", "-t", "x", "-f", "FRAG"}, "-f FRAG"},
        {{"callpeak", "-t", "x", "--format=FRAG"}, "--format=FRAG"},
        {{"callpeak", "-t", "x", "--barcodes", "b.txt"}, "--barcodes"},
        {{"callpeak", "-t", "x", "--max-count=2"}, "--max-count"},
    };
    // Each refused word list is prefixed with the layer program. The run must exit with 2, print
    // nothing on stdout, and name the offending word on stderr.
    for (auto [args, named] : refused) {
        args.insert(args.begin(), program("macs3"));
        const auto run = run_captured(args);
        EXPECT_EQ(run.returncode, 2) << named;
        EXPECT_EQ(run.out, "") << named;
        EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    }
}
