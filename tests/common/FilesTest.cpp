/*
 * Tests for the file and process helpers in Util: named pipes, Command chains run by
 * runCommandAndLogError, in-place sorting, archiving of log files and temporary directories. Each
 * test works inside a ScratchDirectory and checks results through the anonymous helpers. These
 * helpers stat a path, list a tar archive by running tar through runCommandAndLogError under a
 * silent Logger, or collect the bare file names of a directory. Commands are linked with pipeTo
 * and run from the head, and their output is read back from the log files each Command was told to
 * write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "ScratchDirectory.h"
#include "Util.h"

namespace {

// True only when stat succeeds and reports a FIFO, so a missing path counts as false.
bool isFifo(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// The member names of a gzip-compressed tar archive.
std::set<std::string> archiveMembers(const std::string& archive) {
    // tar tzf prints one member name per line, and logStdout sends that output to a log file read
    // back below.
    Command list("tar");
    list.addArguments({"tzf", archive});
    list.logStdout("list");
    // A Logger with level NONE and no file keeps tar's errors out of the test output.
    Logger quiet("", "", Logger::NONE, Logger::NO_TIME, "");
    // With the last argument false a failing run returns its status instead of throwing, so
    // EXPECT_EQ can report it.
    EXPECT_EQ(runCommandAndLogError(list, quiet, false, false), 0);
    std::set<std::string> members;
    std::istringstream lines(readWholeFile(list.getStdoutLogPath()));
    for (std::string line; std::getline(lines, line);) members.insert(line);
    std::filesystem::remove(list.getStdoutLogPath());
    return members;
}

std::set<std::string> directoryNames(const std::filesystem::path& directory) {
    std::set<std::string> names;
    // Only the last path component is kept, so the set compares against bare names.
    for (const auto& entry : getDirectoryContents(directory.string())) names.insert(entry.filename().string());
    return names;
}

}  // namespace

TEST(Files, CreateNamedPipeMakesAFifoAndReportsFailureAsTrue) {
    ScratchDirectory scratch;
    // The return value is inverted: false means the FIFO was made, and a space in the name is
    // accepted.
    EXPECT_FALSE(create_named_pipe("pipe one"));
    EXPECT_TRUE(isFifo("pipe one"));
    testing::internal::CaptureStderr();
    // Making the same FIFO again fails, as does a path whose folders do not exist, and each
    // failure writes to standard error.
    EXPECT_TRUE(create_named_pipe("pipe one"));
    EXPECT_TRUE(create_named_pipe("missing/dir/pipe"));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST(Files, RunCommandWaitsForTheWholeChainAndReportsAnyFailure) {
    ScratchDirectory scratch;
    const std::string logPath = (scratch.path / "run.log").string();
    Logger logger("Test:", logPath, Logger::ALL, Logger::NO_TIME, "");

    // printf x | cat > file: the file is complete when the call returns.
    Command printf("printf");
    printf.addArguments({"x"});
    Command cat("cat");
    cat.logStdout("cat");
    // pipeTo links cat after printf, so running the head runs the whole chain.
    printf.pipeTo(cat);
    EXPECT_EQ(runCommandAndLogError(printf, logger, true, true), 0);
    // The tail's stdout log is complete on return, which shows the call waits for the last stage
    // and not only the head.
    EXPECT_EQ(readWholeFile(printf.getNextCommand()->getStdoutLogPath()), "x");

    struct Case {
        std::string head, tail;
        int expected;
    };
    // 143 is 128 plus 15, the number of SIGTERM, which is how a shell reports a death by that
    // signal.
    const Case cases[] = {
        {"exit 0", "cat >/dev/null; exit 5", 5},   // a failing successor is not success
        {"exit 3", "cat >/dev/null", 3},           // a failing head
        {"kill -TERM $$", "cat >/dev/null", 143},  // death by signal
        {"exit 3", "cat >/dev/null; exit 4", 4},   // the last failing stage wins
    };
    for (const auto& c : cases) {
        Command head("sh");
        head.addArguments({"-c", c.head});
        Command tail("sh");
        tail.addArguments({"-c", c.tail});
        tail.logStderr("tail");
        head.pipeTo(tail);
        // The chain's status comes from the last failing stage: exit 3 followed by exit 4 gives 4,
        // and exit 0 followed by exit 5 gives 5.
        EXPECT_EQ(runCommandAndLogError(head, logger, true, false), c.expected) << c.head << " | " << c.tail;
        EXPECT_EQ(head.getExitCode(), c.expected);
        // Once the run completes, both stages have their pid reset to -1.
        EXPECT_EQ(head.getPid(), -1);
        EXPECT_EQ(head.getNextCommand()->getPid(), -1);
        // Running the same failed chain with the last argument true throws std::runtime_error.
        EXPECT_THROW(runCommandAndLogError(head, logger, false, true), std::runtime_error);
    }
    const std::string log = readWholeFile(logPath);
    // The error block names the head's command line together with the chain's exit code, even when
    // only the tail failed.
    EXPECT_NE(log.find("Test: ERROR    Non-zero exit code when running the below command:\n"
                       "------------------------------------\n"
                       "executed command:  sh -c exit 0\n"
                       "exit code: 5\n"),
              std::string::npos)
        << log;
    // The tail's own command line is logged with that code too.
    EXPECT_NE(log.find("executed command:  sh -c cat >/dev/null; exit 5\nexit code: 5\n"), std::string::npos);
}

TEST(Files, RunCommandWithoutProgram) {
    Logger logger("", "", Logger::NONE, Logger::NO_TIME, "");
    Command empty;
    testing::internal::CaptureStderr();
    // A Command with no program returns -2, which is -ENOENT, and also records it as its exit
    // code.
    EXPECT_EQ(runCommandAndLogError(empty, logger, false, false), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No application set, returning -ENOENT (2)\n");
    EXPECT_EQ(empty.getExitCode(), -2);
    testing::internal::CaptureStderr();
    EXPECT_THROW(runCommandAndLogError(empty, logger, false, true), std::runtime_error);
    // The capture is ended even though its text is not checked, so no capture stays open after the
    // test.
    testing::internal::GetCapturedStderr();
}

TEST(Files, SortTxtFileSortsBytewiseInPlace) {
    ScratchDirectory scratch;
    // A UTF-8 locale is set to show that the sort ignores locale collation. In byte order 'A' (65)
    // and 'B' (66) come before '_' (95), which comes before 'a' (97).
    setenv("LC_ALL", "en_US.UTF-8", 1);
    writeWholeFile("table.csv", "b,2\na,9\nB,1\na,10\n_x,0\nA,5\n");
    // The input and output are the same file, so the sort is done in place. The keys compare field
    // 1 and then field 2 as text, so a,10 comes before a,9 because '1' is less than '9'.
    sortTxtFile("table.csv", "table.csv", 2, ",", "10M", {"--key", "1,1", "--key", "2,2"});
    EXPECT_EQ(readWholeFile("table.csv"), "A,5\nB,1\n_x,0\na,10\na,9\nb,2\n");
    const auto names = directoryNames(scratch.path);
    // After the sort, exactly two files whose names start with sort_ remain in the directory.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("sort_", 0) == 0; }),
              2);
    writeWholeFile("-dash.csv", "b\na\n");  // a file name that looks like an option
    // A name that starts with a dash is still read and written as a file.
    sortTxtFile("-dash.csv", "-dash.csv", 1, ",", "10M", {});
    EXPECT_EQ(readWholeFile("-dash.csv"), "a\nb\n");
    // A missing input makes the sort throw std::runtime_error.
    EXPECT_THROW(sortTxtFile("missing.csv", "out.csv", 1, ",", "10M", {}), std::runtime_error);
    // LC_ALL is unset so that later tests run without it.
    unsetenv("LC_ALL");
}

TEST(Files, CompressLogFilesArchivesAndRemovesMatchingFiles) {
    ScratchDirectory scratch;
    // Both folders get the same set: three .log files, one of them named like an option, and one
    // .txt file.
    for (const char* directory : {"logs", "kept"}) {
        std::filesystem::create_directory(directory);
        for (const char* name : {"a.log", "b.log", "-dash.log", "keep.txt"}) {
            writeWholeFile(scratch.path / directory / name, name);
        }
    }
    const auto before = std::filesystem::current_path();

    // The regex selects files by name, and the returned value is the archive's file name, which is
    // the given base name plus .tar.gz.
    EXPECT_EQ(compressLogFiles("logs", "run_Logs", std::regex(R"(^.*\.log$)"), false), "run_Logs.tar.gz");
    EXPECT_EQ(std::filesystem::current_path(), before);
    // Members are stored under their bare names, the dash-led one included.
    EXPECT_EQ(archiveMembers("logs/run_Logs.tar.gz"), (std::set<std::string>{"a.log", "b.log", "-dash.log"}));
    const auto left = directoryNames(scratch.path / "logs");
    // The three archived .log files are gone, and what remains is keep.txt, the archive and a
    // single tar_ log.
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left.count("keep.txt"), 1u);
    EXPECT_EQ(left.count("run_Logs.tar.gz"), 1u);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.rfind("tar_", 0) == 0; }),
              1);  // tar's own standard-error log stays behind

    // With the last argument true the matching file is archived but also kept.
    EXPECT_EQ(compressLogFiles("kept", "txt", std::regex("keep"), true), "txt.tar.gz");
    EXPECT_EQ(archiveMembers("kept/txt.tar.gz"), std::set<std::string>{"keep.txt"});
    EXPECT_TRUE(std::filesystem::exists("kept/keep.txt"));

    // When nothing matches, an empty string comes back and no archive is written.
    EXPECT_EQ(compressLogFiles("kept", "none", std::regex("nothing-matches"), false), "");
    EXPECT_FALSE(std::filesystem::exists("kept/none.tar.gz"));
}

TEST(Files, CompressLogFilesRestoresTheWorkingDirectoryWhenTarFails) {
    ScratchDirectory scratch;
    writeWholeFile("x.log", "x");
    const auto before = std::filesystem::current_path();
    // Util logging is silenced while tar fails, then set back to WARNING, the level the other
    // tests also restore.
    set_util_log_level(Logger::NONE);
    // The archive path points into folders that do not exist, so tar fails and std::runtime_error
    // is thrown.
    EXPECT_THROW(compressLogFiles(".", "no/such/dir/archive", std::regex("log"), false), std::runtime_error);
    set_util_log_level(Logger::WARNING);
    EXPECT_EQ(std::filesystem::current_path(), before);
    // The matching file is kept when archiving fails.
    EXPECT_TRUE(std::filesystem::exists("x.log"));
    // A missing source folder throws std::filesystem::filesystem_error instead.
    EXPECT_THROW(compressLogFiles("missing", "a", std::regex("log"), false), std::filesystem::filesystem_error);
}

TEST(Files, CreateTmpDirAndDirectoryContents) {
    ScratchDirectory scratch;
    // The trailing XXXXXX is replaced by unique characters, so only the work prefix of the name
    // can be checked.
    const std::string made = createtmpDir((scratch.path / "workXXXXXX").string());
    EXPECT_TRUE(std::filesystem::is_directory(made));
    EXPECT_EQ(std::filesystem::path(made).filename().string().rfind("work", 0), 0u);
    // The new directory is the only entry in the scratch directory.
    EXPECT_EQ(directoryNames(scratch.path), std::set<std::string>{std::filesystem::path(made).filename().string()});
    // getDirectoryContents returns full paths, so its single entry equals the returned path.
    EXPECT_EQ(getDirectoryContents(scratch.path.string()).front(), std::filesystem::path(made));

    try {
        // A prefix under a missing folder fails every attempt and throws with exactly the message
        // below.
        createtmpDir("/no/such/dir/tmpXXXXXX");
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to create temp directory with prefix: /no/such/dir/tmpXXXXXX after multiple attempts !");
    }
    EXPECT_THROW(getDirectoryContents("/no/such/dir"), std::filesystem::filesystem_error);
}
