// The feeders of an ATAC library against real processes: the cleanup table, lanes through the pipes, a corrupt lane.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ForgedriverTestSupport.h"
#include "forgedriver/Forgedriver.h"

namespace {

using support::Dict;
using support::shell::BackgroundProcess;
using support::shell::start_background;

// Signal 0 to the negative id only tests whether any process in that group still exists; the tests
// use each feeder's pid as its group id.
bool groupAlive(pid_t group) { return ::kill(-group, 0) == 0; }

// Each row pairs Readforge's outcome with a feeder's shell text, and gives the first message line
// and return code the cleanup must report. An empty first line means no message at all.
TEST(FeederCleanup, JudgesEachFeederAgainstReadforgesOutcome) {
    fdtest::WorkDir dir;
    struct Row {
        bool forgelet_success;
        std::string feeder;  // shell text
        std::string first_line;
        std::string return_code;
    };
    const std::vector<Row> rows = {
        {false, "sleep 30", "Readforge failed and upstream command was still running, it will be killed.", "None"},
        {false, "echo oops >&2; exit 2", "Readforge failed and upstream command also failed.", "2"},
        {false, "true", "", ""},
        {true, "echo late >&2; exit 3", "Readforge succeeded, but upstream command failed.", "3"},
        {true, "true", "", ""},
    };
    for (const Row& row : rows) {
        std::vector<BackgroundProcess> feeders;
        feeders.push_back(start_background(row.feeder));
        const pid_t group = feeders.back().pid();
        // Gives the short feeders time to exit and write their stderr before cleanup judges them,
        // so "sleep 30" is the only row still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fdtest::writeFile("pipe_a", "");
        // The pipe list names pipe_a twice and a file that does not exist; cleanup must remove
        // pipe_a and accept both.
        const auto messages = forgedriver::cleanup({"pipe_a", "pipe_a", "absent"}, feeders, row.forgelet_success);
        EXPECT_FALSE(std::filesystem::exists("pipe_a"));
        // Whatever the outcome, no process of the feeder's group survives cleanup.
        EXPECT_FALSE(groupAlive(group)) << row.feeder;
        if (row.first_line.empty()) {
            EXPECT_TRUE(messages.empty()) << row.feeder;
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << row.feeder;
        // The expected stderr is the word echoed by the feeder: substr(5, ...) skips "echo " and
        // stops at the next space, so "echo oops >&2; exit 2" gives "oops\n".
        const std::string stderr_text = row.feeder.find("echo") != std::string::npos
                                            ? row.feeder.substr(5, row.feeder.find(' ', 5) - 5) + "\n"
                                            : "";
        // A message is a blank line, the judgement, then Command, Stderr and Return code lines; a
        // feeder still running reports None.
        EXPECT_EQ(messages[0], "\n" + row.first_line + "\nCommand: " + feeders[0].args() + "\nStderr: " + stderr_text +
                                   "\nReturn code: " + row.return_code + "\n");
    }
}

// "sleep 1" finishes within the time cleanup allows after a successful Readforge and gets no
// message. The second feeder ignores SIGTERM, so it is reported as still running and must still be
// stopped and reaped.
TEST(FeederCleanup, GivesAFinishingFeederTimeAfterASuccessfulReadforgeAndStopsOneThatHangs) {
    fdtest::WorkDir dir;
    std::vector<BackgroundProcess> feeders;
    feeders.push_back(start_background("sleep 1"));
    feeders.push_back(start_background("trap '' TERM; sleep 60"));
    const pid_t stubborn = feeders.back().pid();
    const auto messages = forgedriver::cleanup({}, feeders, true);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Readforge succeeded, but upstream command was still running"), std::string::npos);
    EXPECT_NE(messages[0].find("Return code: None"), std::string::npos);
    EXPECT_TRUE(feeders[0].returncode().has_value());
    EXPECT_TRUE(feeders[1].returncode().has_value()) << "the stopped feeder is reaped";
    EXPECT_FALSE(groupAlive(stubborn));
}

// Paths of one lane's index, R1 and R2 files; after writeLanes they end in .gz.
struct Lane {
    std::string index, r1, r2;
};

// Three lanes of `pairs` read pairs each, bgzipped, with matching names.
std::vector<Lane> writeLanes(size_t pairs) {
    std::vector<Lane> lanes;
    for (int l = 1; l <= 3; ++l) {
        std::string index, r1, r2;
        for (size_t p = 0; p < pairs; ++p) {
            // One read name across the three files pairs the records. The lane number at the end
            // of the R1 sequence shows which lane a record came from.
            const std::string name = "L" + std::to_string(l) + ":" + std::to_string(p);
            index += "@" + name + " 2:N:0\nACGTACGT\n+\nIIIIIIII\n";
            r1 += "@" + name + " 1:N:0\nTTTT" + std::to_string(l) + "\n+\nFFFFF\n";
            r2 += "@" + name + " 3:N:0\nGGGG\n+\n####\n";
        }
        const std::string prefix = "lane" + std::to_string(l);
        Lane lane{prefix + "_I2.fastq", prefix + "_R1.fastq", prefix + "_R2.fastq"};
        fdtest::writeFile(lane.index, index);
        fdtest::writeFile(lane.r1, r1);
        fdtest::writeFile(lane.r2, r2);
        for (std::string* file : {&lane.index, &lane.r1, &lane.r2}) {
            // bgzip -f replaces the plain file with the .gz one, so the stored path gets the
            // suffix.
            EXPECT_EQ(fdtest::run({"bgzip", "-f", *file}).status, 0);
            *file += ".gz";
        }
        lanes.push_back(lane);
    }
    return lanes;
}

// One lane record per lane, all in library L, with I2 as the index read.
std::vector<Dict> records(const std::vector<Lane>& lanes) {
    std::vector<Dict> result;
    for (const Lane& lane : lanes)
        result.push_back(Dict{{"library", "L"},
                              {"IndexPair", "I2"},
                              {"I2", lane.index},
                              {"R1", lane.r1},
                              {"R2", lane.r2},
                              {"beadVersion", "V1"},
                              {"indexReadOrientation", "Forward"}});
    return result;
}

// Reads both Readforge pipes to their end at the same time, as Readforge does.
std::pair<std::string, std::string> drain(const forgedriver::NamedPipes& pipes) {
    std::string r2;
    // R2 is read on a second thread while this thread reads R1; the join makes sure r2 is complete
    // before returning.
    std::thread reader([&] { r2 = fdtest::readFile(pipes.readforge[1]); });
    std::string r1 = fdtest::readFile(pipes.readforge[0]);
    reader.join();
    return {r1, r2};
}

TEST(AtacStreaming, ThreeLanesReachReadforgeInOrderWithTheIndexReadInTheComment) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    const auto lanes = writeLanes(2000);
    forgedriver::StreamingSession session;
    // A stale regular file at a pipe's path must not stop the pipe from being set up.
    fdtest::writeFile("L_R2.fastq", "stale");
    forgedriver::setup_streaming_for_Forgelet_ATAC(records(lanes), session);
    // Two intermediate pipes carry the index and R1 reads from the lanes, and two carry the joined
    // R1 and the R2 reads to Readforge; four feeders drive them.
    EXPECT_EQ(session.pipes.all(), (std::vector<std::string>{"L_I2.intermediate.fastq", "L_R1.intermediate.fastq",
                                                             "L_R1.fastq", "L_R2.fastq"}));
    ASSERT_EQ(session.feeders.size(), 4u);
    const auto [r1, r2] = drain(session.pipes);
    std::string expected_r1, expected_r2;
    for (const Lane& lane : lanes) expected_r2 += fdtest::gunzip(lane.r2);
    const auto r1_lines = fdtest::lines(r1);
    // 3 lanes of 2000 pairs, 4 lines per record.
    ASSERT_EQ(r1_lines.size(), 3u * 2000 * 4);
    EXPECT_EQ(r1_lines[0], "@L1:0 ACGTACGT|IIIIIIII");
    EXPECT_EQ(r1_lines[1], "TTTT1");
    EXPECT_EQ(r1_lines[2000 * 4], "@L2:0 ACGTACGT|IIIIIIII");
    EXPECT_EQ(r1_lines.back(), "FFFFF");
    EXPECT_EQ(r2, expected_r2);
    EXPECT_TRUE(session.cleanup(true).empty());
    for (const std::string& pipe : session.pipes.all()) EXPECT_FALSE(std::filesystem::exists(pipe)) << pipe;
}

TEST(AtacStreaming, ACorruptLaneFailsItsFeeder) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    // Lane 2's R2 is cut in the middle of its compressed data, and lane 3's R2 names a file that
    // does not exist.
    auto lanes = writeLanes(50);
    const std::string whole = fdtest::readFile(lanes[1].r2);
    fdtest::writeFile(lanes[1].r2, whole.substr(0, whole.size() / 2));  // cut short
    lanes[2].r2 = "absent_R2.fastq.gz";
    forgedriver::StreamingSession session;
    forgedriver::setup_streaming_for_Forgelet_ATAC(records(lanes), session);
    drain(session.pipes);
    const auto messages = session.cleanup(true);
    // Both faults fall in the single R2 feeder, so exactly one message is expected.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Readforge succeeded, but upstream command failed."), std::string::npos);
    EXPECT_NE(messages[0].find("lane2_R2.fastq.gz"), std::string::npos);
    // find and rfind agree only when "absent_R2" occurs once, in the command line.
    EXPECT_EQ(messages[0].find("absent_R2"), messages[0].rfind("absent_R2")) << "named once: in the command only";
    EXPECT_NE(messages[0].find("Return code: 1"), std::string::npos);
    // The lanes are named, the cut one as the cause; the pipes between the feeders and Readforge are not.
    EXPECT_NE(messages[0].find("Command: bgzip -d -c -- lane1_R2.fastq.gz lane2_R2.fastq.gz absent_R2.fastq.gz"),
              std::string::npos)
        << messages[0];
    EXPECT_NE(messages[0].find("cannot decompress the lane lane2_R2.fastq.gz"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].find("L_R2.fastq"), std::string::npos) << messages[0];
}

TEST(AtacStreaming, AnErrorBeforeReadforgeStopsTheFeedersAndRemovesThePipes) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    auto lane_records = records(writeLanes(5));
    // The third lane lacks R2, so setup throws before any feeder is recorded, and no pipe is left
    // behind.
    lane_records[2].erase("R2");
    std::vector<pid_t> groups;
    {
        forgedriver::StreamingSession session;
        EXPECT_THROW(forgedriver::setup_streaming_for_Forgelet_ATAC(lane_records, session), std::invalid_argument);
        for (const auto& feeder : session.feeders) groups.push_back(feeder.pid());
    }
    EXPECT_TRUE(groups.empty());
    for (const char* pipe : {"L_I2.intermediate.fastq", "L_R1.intermediate.fastq", "L_R1.fastq", "L_R2.fastq"})
        EXPECT_FALSE(std::filesystem::exists(pipe)) << pipe;
    {
        forgedriver::StreamingSession session;
        // This session is destroyed without calling cleanup, and its destructor must still stop
        // the feeders' groups and remove the pipes.
        forgedriver::setup_streaming_for_Forgelet_ATAC(records(writeLanes(5)), session);
        for (const auto& feeder : session.feeders) groups.push_back(feeder.pid());
    }
    for (pid_t group : groups) EXPECT_FALSE(groupAlive(group));
    EXPECT_FALSE(std::filesystem::exists("L_R1.fastq"));
}

// Once cleanup has reaped the feeders and removed the pipes, a fatal signal (say during the hours of alignment that
// follow) must not act on them again: their process ids may belong to other processes by then, and their paths to
// other files.
TEST(AtacStreaming, AFatalSignalAfterCleanupLeavesTheFinishedSessionAlone) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    const auto lanes = writeLanes(5);
    // The signal is raised in a forked child so that it kills only the child, not the test runner.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            forgedriver::install_signal_cleanup();
            forgedriver::StreamingSession session;
            forgedriver::setup_streaming_for_Forgelet_ATAC(records(lanes), session);
            drain(session.pipes);
            // Exit codes 2 and 3 mark a failed cleanup and a path that did not end by the signal;
            // _exit skips the test framework's exit handlers in the child.
            if (!session.cleanup(true).empty()) _exit(2);
            // A new file takes one of the removed pipe paths; it must survive the signal.
            fdtest::writeFile("L_R1.fastq", "a later file");
            ::raise(SIGTERM);
        } catch (...) {
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must end by SIGTERM itself, with the file at the old pipe path untouched.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(std::filesystem::exists("L_R1.fastq"));
}

TEST(AnnotatedFastqSort, SortsBothFilesByNameAndKeepsTheOriginalOnFailure) {
    fdtest::WorkDir dir;
    // Names b, a, C sort by byte value to C, a, b, uppercase before lowercase. Text after the tab
    // in the R1 headers moves with its record.
    fdtest::writeFile("L_R1.annotated.fastq", "@b\tCB:Z:1\nAC\n+\nII\n@a\tCB:Z:2\nGG\n+\nII\n@C\tCB:Z:3\nTT\n+\nII\n");
    fdtest::writeFile("L_R2.annotated.fastq", "@b\nA\n+\nI\n@a\nG\n+\nI\n@C\nT\n+\nI\n");
    ASSERT_EQ(fdtest::run({"bgzip", "-f", "L_R1.annotated.fastq"}).status, 0);
    ASSERT_EQ(fdtest::run({"bgzip", "-f", "L_R2.annotated.fastq"}).status, 0);
    forgedriver::sort_forgelet_fastqs_in_place("L");
    EXPECT_EQ(fdtest::gunzip("L_R1.annotated.fastq.gz"),
              "@C\tCB:Z:3\nTT\n+\nII\n@a\tCB:Z:2\nGG\n+\nII\n@b\tCB:Z:1\nAC\n+\nII\n");
    EXPECT_EQ(fdtest::gunzip("L_R2.annotated.fastq.gz"), "@C\nT\n+\nI\n@a\nG\n+\nI\n@b\nA\n+\nI\n");

    // A .gz file that is not compressed makes the sort throw. The original is left as it was, and
    // no .tmp.sorted file remains.
    fdtest::writeFile("M_R1.annotated.fastq.gz", "not compressed");
    EXPECT_THROW(forgedriver::sort_forgelet_fastqs_in_place("M"), std::exception);
    EXPECT_EQ(fdtest::readFile("M_R1.annotated.fastq.gz"), "not compressed");
    EXPECT_FALSE(std::filesystem::exists("M_R1.annotated.fastq.gz.tmp.sorted"));
}

}  // namespace
