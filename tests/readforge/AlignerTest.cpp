/*
 * Checks how the alignment command lines are built for STAR, the samtools BAM compressor and the
 * dd file writer. It also runs run_aligner against fake tools placed first on PATH. Each process
 * test feeds two records through a FIFO, waits for the child, and reads both its exit status and
 * whether the SIGUSR1 failure signal reached this process. A fixture moves the working directory
 * into a scratch folder for each test, so outputs and logs land there.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "FakeTools.h"
#include "runAligner.h"

namespace {

using Line = std::vector<std::string>;

AlignerCommandSettings settings() {
    AlignerCommandSettings s;
    s.r2File = "annotated_r2.fastq";
    s.alignmentIndexDir = "/idx";
    s.outputPrefix = "R_L_";
    s.threads = 3;
    s.outputCompressionThreads = 2;
    return s;
}

// Arguments every STAR command line carries after the program name, whatever the settings.
const Line BASE = {"--runThreadN",        "3",
                   "--genomeDir",         "/idx",
                   "--outSAMtype",        "SAM",
                   "--outSAMunmapped",    "Within",
                   "--readFilesIn",       "annotated_r2.fastq",
                   "--outFileNamePrefix", "R_L_",
                   "--outSJtype",         "None"};
const Line& DEFAULT_TUNING = STAR_DEFAULT_TUNING;

Line join(std::initializer_list<Line> parts) {
    Line all;
    for (const Line& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(AlignerCommand, CommandLines) {
    AlignerCommandSettings s = settings();
    // Default settings add the built-in tuning, SAM on standard output and a genome kept loaded;
    // with compression on, the writer's file ends in .bam.tmp.
    EXPECT_EQ(starCommandLine(s),
              join({{"STAR"}, BASE, DEFAULT_TUNING, {"--outStd", "SAM", "--genomeLoad", "LoadAndKeep"}}));
    EXPECT_EQ(bamCompressorCommandLine(s), (Line{"samtools", "view", "--threads", "2", "--output-fmt", "BAM"}));
    EXPECT_EQ(alignmentFileWriterCommandLine(s), (Line{"dd", "of=R_L_Aligned.out.bam.tmp", "bs=1M", "status=none"}));

    s.starParams = {"--a", "1"};
    s.useSTARLong = true;
    s.compressAlignment = false;
    s.extraSeqs = {"A.fa", "B.fa"};
    // Given parameters take the place of the default tuning. STARlong adds --seedPerReadNmax 10000
    // and drops --genomeLoad, and the extra sequence files come out in reverse order.
    EXPECT_EQ(starCommandLine(s), join({{"STARlong"},
                                        BASE,
                                        {"--a", "1", "--seedPerReadNmax", "10000", "--outStd", "SAM"},
                                        {"--genomeFastaFiles", "B.fa", "A.fa"}}));
    // Without compression there is no compressor step, and dd writes a .sam.tmp file.
    EXPECT_TRUE(bamCompressorCommandLine(s).empty());
    EXPECT_EQ(alignmentFileWriterCommandLine(s), (Line{"dd", "of=R_L_Aligned.out.sam.tmp", "bs=1M", "status=none"}));
}

std::atomic<bool> failureSignalled{false};
// Set by the SIGUSR1 handler installed in SetUp; the tests read it after the child is reaped.
void onFailure(int) { failureSignalled.store(true); }

// Runs the alignment process on a pipe fed with two records; returns its exit status.
int runOnPipe(const ScratchFolder& folder) {
    const std::string pipe = folder / "annotated_r2.fastq";
    // A FIFO stands in place of the read file, so the aligner reads records while this thread
    // writes them.
    mkfifo(pipe.c_str(), 0600);
    const int pid = run_aligner(pipe, "L", folder / "idx", {}, AssayType::WTA, "R", false, 1, 1, 8, true, {}, false);
    EXPECT_GT(pid, 0);
    {
        // Opening waits until the aligner side opens the FIFO for reading; closing the stream at
        // the end of the scope gives it end of input.
        std::ofstream out(pipe);
        out << "@a\nACGT\n+\nIIII\n@b\nACGT\n+\nIIII\n";
    }
    // The failure signal may interrupt the wait (a handler installed without SA_RESTART, as under the thread
    // sanitizer): wait again, or the status of a process still running would read as a success.
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(reaped, pid);
    // A child killed by a signal reports 128 plus the signal number, as shells do.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class AlignmentProcessTest : public testing::Test {
protected:
    void SetUp() override {
        signal(SIGUSR1, onFailure);
        failureSignalled.store(false);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder.path);
    }
    void TearDown() override { std::filesystem::current_path(previous); }
    // folder is declared before tools, so the fake PATH is set up after the folder exists and
    // restored before the folder goes away.
    ScratchFolder folder{"readforge_aligner"};
    FakeToolPath tools{folder};
    std::filesystem::path previous;
};

// The fake STAR drains its input and prints a two-line SAM header.
TEST_F(AlignmentProcessTest, SuccessfulAlignmentWritesTheBam) {
    tools.add("STAR", std::string(FAKE_STAR_READ_FILE) +
                          "\ncat \"$in\" >/dev/null\nprintf '@HD\\tVN:1.4\\n@SQ\\tSN:c\\tLN:10\\n'\nexit 0");
    EXPECT_EQ(runOnPipe(folder), 0);
    EXPECT_FALSE(failureSignalled.load());
    EXPECT_TRUE(std::filesystem::exists(folder / "R_L_Aligned.out.bam.tmp")) << "renamed by the library run";
}

TEST_F(AlignmentProcessTest, AlignerFailureIsSignalled) {
    // A STAR that reads four bytes and exits 2 makes the child exit 1 and raise SIGUSR1.
    tools.add("STAR", std::string(FAKE_STAR_READ_FILE) + "\nhead -c 4 \"$in\" >/dev/null\necho broken >&2\nexit 2");
    EXPECT_EQ(runOnPipe(folder), 1);
    EXPECT_TRUE(failureSignalled.load());
}

TEST_F(AlignmentProcessTest, BamWriterFailureFailsTheAlignment) {
    tools.add("STAR", std::string(FAKE_STAR_READ_FILE) + "\ncat \"$in\" >/dev/null\necho '@HD'\nexit 0");
    // A compressor that consumes its input and exits 3 fails the whole alignment even though STAR
    // succeeded.
    tools.add("samtools", "cat >/dev/null\nexit 3");
    EXPECT_EQ(runOnPipe(folder), 1);
    EXPECT_TRUE(failureSignalled.load());
}

TEST_F(AlignmentProcessTest, GenomeLoadFailureRaises) {
    tools.add("STAR", "exit 0");
    // Loading leaves logs named STARLoadIndex_STAR_ in the working directory, which here is the
    // scratch folder.
    EXPECT_NO_THROW(loadSTARIndexToMem("idx"));
    bool logsWritten = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        logsWritten = logsWritten || entry.path().filename().string().starts_with("STARLoadIndex_STAR_");
    }
    EXPECT_TRUE(logsWritten);
    // A fake STAR exiting 1 turns removal into a runtime_error.
    tools.add("STAR", "echo gone >&2\nexit 1");
    EXPECT_THROW(removeSTARIndexFromMem("idx"), std::runtime_error);
}

}  // namespace
