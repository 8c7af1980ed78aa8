// Readforge stopped by a signal, with real processes: the alignment children end with it, and
// nothing it made is left behind (pipes, scratch folders, outputs under final or unfinished names).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "FakeTools.h"
#include "FastqFiles.h"
#include "ProgramRunner.h"
#include "StarGenome.h"
#include "TestFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls `condition` every 20 ms until it holds or `seconds` have passed.
bool waitFor(const std::function<bool()>& condition, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A process that no longer runs (gone, or a zombie nobody has reaped yet).
bool processGone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Readforge started in the background; killed and reaped at the end whatever happened.
class BackgroundRun {
public:
    BackgroundRun(const std::vector<std::string>& arguments, const std::string& directory) {
        std::vector<std::string> words = arguments;
        words.insert(words.begin(), builtProgram("Readforge"));
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string log = directory + "/readforge.stderr";
        _pid = fork();
        if (_pid == 0) {
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (chdir(directory.c_str()) != 0 || err < 0) _exit(126);
            dup2(err, 1);
            dup2(err, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~BackgroundRun() {
        if (_status < 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    void signal(int number) const { kill(_pid, number); }
    // The exit status (128 + signal for a death by signal), or -1 when it did not end in time.
    int wait(int seconds) {
        waitFor(
            [this]() {
                int status = 0;
                if (waitpid(_pid, &status, WNOHANG) != _pid) return false;
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            seconds);
        return _status;
    }

private:
    pid_t _pid = -1;
    int _status = -1;
};

const std::string WORK_ON = "echo $$ > star.pid\nexec sleep 300";
// Works on in a child of its own, as the dispatcher that the STAR package installs runs the build for
// the processor: star.pid names that child.
const std::string WORK_ON_IN_A_CHILD = "sleep 300 &\necho $! > star.pid\nwait";

// The fake STAR answers the genome commands as given and otherwise acts as an aligner that reads
// the pipe, makes its scratch folder, gives samtools a header and then works on for minutes.
std::string fakeStar(const std::string& genomeCommands, const std::string& workOn = WORK_ON) {
    return "case \"$*\" in " + genomeCommands + " esac\n" + FAKE_STAR_READ_FILE +
           "\nprev=''; for a in \"$@\"; do if [ \"$prev\" = --outFileNamePrefix ]; then prefix=\"$a\"; fi; "
           "prev=\"$a\"; done\n"
           "mkdir -p \"${prefix}_STARtmp\"\ncat \"$in\" >/dev/null\nprintf '@HD\\tVN:1.4\\n'\n" +
           workOn;
}

const std::string LOAD = "*'--genomeLoad LoadAndExit'*) ";
const std::string REMOVE = "*'--genomeLoad Remove'*) touch genome.removed; exit 0;;";
const std::string GENOME_COMMANDS = LOAD + "exit 0;; " + REMOVE;

class ReadforgeInterruption : public testing::Test {
protected:
    std::vector<std::string> alignedArguments() {
        std::filesystem::create_directories(work / "idx");
        return {"--r1-fastqs", work.file("S_R1.fastq", fastqText("R1", 0, 200, 60)),
                "--r2-fastqs", work.file("S_R2.fastq", fastqText("R2", 0, 200, 80)),
                "--library",   "LibS",
                "--index",     work / "idx",
                "--run-name",  "R",
                "--threads",   "4"};
    }
    pid_t alignerPid() {
        const std::string text = readWhole(work / "star.pid");
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
    bool leftover(const std::string& name) { return std::filesystem::exists(work / name); }
    // Runs Readforge with an aligner that works on and on, and kills it with SIGKILL mid-alignment.
    void killMidAlignment() {
        tools.add("STAR", fakeStar(GENOME_COMMANDS));
        BackgroundRun run(alignedArguments(), work.path.string());
        ASSERT_TRUE(waitFor([this]() { return alignerPid() != 0; }, 60)) << readWhole(work / "readforge.stderr");
        const pid_t aligner = alignerPid();
        run.signal(SIGKILL);
        EXPECT_EQ(run.wait(30), 128 + SIGKILL);
        EXPECT_TRUE(waitFor([aligner]() { return processGone(aligner); }, 10)) << "the aligner outlived Readforge";
    }

    ScratchFolder work{"readforge_interrupt_" +
                       std::string(testing::UnitTest::GetInstance()->current_test_info()->name())};
    FakeToolPath tools{work};
};

TEST_F(ReadforgeInterruption, StopSignalMidAlignmentEndsTheChildrenAndRemovesWhatTheRunMade) {
    for (int number : {SIGTERM, SIGHUP}) {  // SIGINT is waited for with them
        SCOPED_TRACE(number);
        std::filesystem::remove(work / "star.pid");
        std::filesystem::remove(work / "genome.removed");
        tools.add("STAR", fakeStar(GENOME_COMMANDS));
        BackgroundRun run(alignedArguments(), work.path.string());
        ASSERT_TRUE(waitFor([this]() { return alignerPid() != 0; }, 60)) << readWhole(work / "readforge.stderr");
        const pid_t aligner = alignerPid();
        run.signal(number);
        EXPECT_EQ(run.wait(30), 128 + number) << readWhole(work / "readforge.stderr");
        EXPECT_TRUE(waitFor([aligner]() { return processGone(aligner); }, 10));
        for (const char* name : {"annotated_r2.fastq", "R_LibS__STARtmp", "R_LibS_Aligned.out.bam",
                                 "R_LibS_Aligned.out.bam.tmp", "LibS_Pass3_Intermediate.fastq.gz"}) {
            EXPECT_FALSE(leftover(name)) << name;
        }
        EXPECT_TRUE(leftover("genome.removed")) << "the shared genome was not removed";
    }
}

// What the aligner starts as its own child ends too, whether Readforge is killed or stopped.
TEST_F(ReadforgeInterruption, KilledOrStoppedReadforgeTakesWhatTheAlignerStartedWithIt) {
    for (int number : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(number);
        std::filesystem::remove(work / "star.pid");
        tools.add("STAR", fakeStar(GENOME_COMMANDS, WORK_ON_IN_A_CHILD));
        BackgroundRun run(alignedArguments(), work.path.string());
        ASSERT_TRUE(waitFor([this]() { return alignerPid() != 0; }, 60)) << readWhole(work / "readforge.stderr");
        const pid_t aligner = alignerPid();
        run.signal(number);
        EXPECT_EQ(run.wait(30), 128 + number);
        EXPECT_TRUE(waitFor([aligner]() { return processGone(aligner); }, 10))
            << "the aligner's work outlived Readforge";
        if (!processGone(aligner)) kill(aligner, SIGKILL);
    }
}

TEST_F(ReadforgeInterruption, KilledReadforgeTakesTheAlignmentChildrenWithIt) {
    killMidAlignment();
    EXPECT_FALSE(leftover("R_LibS_Aligned.out.bam"));
}

// A SIGKILL leaves the pipe, STAR's scratch folder or the pass-3 intermediate file behind: the
// next run of the same names in the folder removes them before it starts, and says so.
TEST_F(ReadforgeInterruption, WhatAKilledRunLeftIsRemovedAtTheNextStart) {
    killMidAlignment();
    std::vector<std::string> left = {"annotated_r2.fastq", "R_LibS__STARtmp"};
    for (const std::string& name : left) ASSERT_TRUE(leftover(name)) << name;
    // A run killed during pass 3 leaves its intermediate file as well.
    work.file("LibS_Pass3_Intermediate.fastq.gz", "pass 3");
    left.push_back("LibS_Pass3_Intermediate.fastq.gz");
    tools.add("STAR", "case \"$*\" in *LoadAndExit*|*Remove*) exit 0;; esac\nexit 1");
    std::vector<std::string> arguments = alignedArguments();
    arguments.insert(arguments.begin(), builtProgram("Readforge"));
    const ProgramResult next = runProgram(arguments, work.path.string());
    for (const std::string& name : left) {
        EXPECT_FALSE(leftover(name)) << name;
        EXPECT_NE(next.err.find("Removing " + name + ", left by an earlier run that was stopped"), std::string::npos)
            << name << "\n"
            << next.err;
    }
}

TEST_F(ReadforgeInterruption, FailedOrKilledGenomeLoadIsRemoved) {
    for (const std::string load : {"kill -9 $$", "echo 'cannot load' >&2; exit 1"}) {
        SCOPED_TRACE(load);
        std::filesystem::remove(work / "genome.removed");
        tools.add("STAR", fakeStar(LOAD + load + ";; " + REMOVE));
        const ProgramResult run = runProgram(
            [&]() {
                std::vector<std::string> words = alignedArguments();
                words.insert(words.begin(), builtProgram("Readforge"));
                return words;
            }(),
            work.path.string());
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(leftover("genome.removed"));
        EXPECT_FALSE(leftover("R_LibS_Aligned.out.bam"));
    }
}

// A stop signal while the genome is being loaded ends the load before the genome is removed. The
// load waits until its parent is gone and then loads the real genome: a load that outlives
// Readforge would leave it in shared memory. STAR's removal of the genome that was never loaded
// makes a use counter, which goes too.
TEST_F(ReadforgeInterruption, StopSignalDuringTheGenomeLoadEndsTheLoadBeforeTheRemoval) {
    std::string genome = ">c1\n";
    uint64_t state = 7;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        genome += "ACGT"[state >> 62];
        if (i % 60 == 59) genome += '\n';
    }
    std::filesystem::create_directories(work / "idx");
    const ProgramResult index = runProgram(
        {"STAR", "--runMode", "genomeGenerate", "--genomeDir", work / "idx", "--genomeFastaFiles",
         work.file("genome.fa", genome + "\n"), "--genomeSAindexNbases", "7", "--outFileNamePrefix", work / "index_"},
        work.path.string(), "index");
    ASSERT_EQ(index.status, 0) << index.err;
    const std::string realStar = "PATH=\"${PATH#*:}\" exec STAR \"$@\"";
    tools.add("STAR",
              "case \"$*\" in *'--genomeLoad LoadAndExit'*)\n"
              "  echo $$ > load.pid\n"
              "  while kill -0 $PPID 2>/dev/null; do sleep 0.05; done;;\n"
              "esac\n" +
                  realStar);
    BackgroundRun run(alignedArguments(), work.path.string());
    ASSERT_TRUE(waitFor([this]() { return !readWhole(work / "load.pid").empty(); }, 60))
        << readWhole(work / "readforge.stderr");
    const pid_t load = static_cast<pid_t>(std::stol(readWhole(work / "load.pid")));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(30), 128 + SIGTERM) << readWhole(work / "readforge.stderr");
    EXPECT_TRUE(waitFor([load]() { return processGone(load); }, 60)) << "the genome load outlived Readforge";
    EXPECT_EQ(genomeSegments(work / "idx", 2), 0u) << "the genome stayed in shared memory";
    EXPECT_EQ(genomeSegments(work / "idx"), 0u) << "STAR's use counter stayed in shared memory";
    if (genomeSegments(work / "idx", 2) != 0) {
        runProgram({"STAR", "--genomeLoad", "Remove", "--genomeDir", work / "idx"}, work.path.string(), "remove");
    }
    removeStarCounterSegment(work / "idx");
}

// Keeps a named pipe open for writing (once a reader opens it) after writing `text` into it.
class PipeFeeder {
public:
    PipeFeeder(const std::string& path, std::string text)
        : _thread([this, path, text = std::move(text)]() {
              waitFor(
                  [&]() {
                      _fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                      return _fd >= 0 || _stop.load();
                  },
                  60);
              if (_fd < 0) return;
              fcntl(_fd, F_SETFL, 0);
              [[maybe_unused]] const ssize_t written = write(_fd, text.data(), text.size());
          }) {}
    ~PipeFeeder() {
        _stop.store(true);
        _thread.join();
        if (_fd >= 0) close(_fd);
    }

private:
    std::atomic<bool> _stop{false};
    int _fd = -1;
    std::thread _thread;
};

TEST_F(ReadforgeInterruption, StopSignalMidAnnotationRemovesThePartialOutputs) {
    const std::string r1 = work / "P_R1.fastq";
    const std::string r2 = work / "P_R2.fastq";
    ASSERT_EQ(mkfifo(r1.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(r2.c_str(), 0600), 0);
    {
        BackgroundRun run({"--r1-fastqs", r1, "--r2-fastqs", r2, "--library", "LibP", "--disable-alignment",
                           "--write-paired-end", "--threads", "4"},
                          work.path.string());
        // The reads never end: the run is still reading when it is stopped.
        PipeFeeder feedR1(r1, fastqText("R1", 0, 300, 60));
        PipeFeeder feedR2(r2, fastqText("R2", 0, 300, 80));
        ASSERT_TRUE(waitFor([this]() { return leftover("LibP_R2.annotated.fastq.gz.tmp"); }, 60))
            << readWhole(work / "readforge.stderr");
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(30), 128 + SIGTERM) << readWhole(work / "readforge.stderr");
    }
    for (const char* name :
         {"LibP_R1.annotated.fastq.gz", "LibP_R2.annotated.fastq.gz", "LibP_R1.annotated.fastq.gz.tmp",
          "LibP_R2.annotated.fastq.gz.tmp", "LibP_Pass3_Intermediate.fastq.gz", "ReadQualityMetrics.json"}) {
        EXPECT_FALSE(leftover(name)) << name;
    }
}

}  // namespace
