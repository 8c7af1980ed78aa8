/*
 * Tests for loading JSON from files. Each test writes its fixture files into a ScratchDirectory
 * and calls loadJsonFile or loadJsonFileNamingCause, checking both the result and the warnings
 * captured from standard error. A failed load leaves the target value as it was, and a successful
 * one replaces it. Text after the first complete value is ignored. A named pipe needs a writer
 * thread, because opening a FIFO for reading blocks until a writer opens it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "JsonValue.h"
#include "ScratchDirectory.h"
#include "Util.h"

TEST(FilesJson, LoadJsonFile) {
    ScratchDirectory scratch;
    JsonValue value;
    value["kept"] = std::string("yes");

    // Standard error is captured across both failures, so each warning can be searched for in one
    // log.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadJsonFile(value, "missing.json"));
    EXPECT_EQ(value.stringify(), R"({"kept":"yes"})");  // untouched
    writeWholeFile("empty.json", "");
    EXPECT_FALSE(loadJsonFile(value, "empty.json"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Util: WARNING  Failed to open file \"missing.json\": No such file or directory\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Util: WARNING  Failed to parse the JSON string\n"), std::string::npos) << log;

    // The trailing text after the object is dropped, keys come out sorted and whitespace is
    // removed.
    writeWholeFile("run.json", R"({"libraries": [1, 2], "name": "r"} trailing text)");
    ASSERT_TRUE(loadJsonFile(value, "run.json"));
    EXPECT_EQ(value.stringify(), R"({"libraries":[1,2],"name":"r"})");
}

// Every failure names its cause: the system's reason for a folder, the parser's position for
// text that is not JSON; a file that gives no size (a pipe) is read to its end.
TEST(FilesJson, LoadJsonFileNamesTheCause) {
    ScratchDirectory scratch;
    JsonValue value;
    std::filesystem::create_directory("folder.json");
    EXPECT_EQ(loadJsonFileNamingCause(value, "folder.json"), "Is a directory");
    EXPECT_EQ(loadJsonFileNamingCause(value, "missing.json"), "No such file or directory");
    writeWholeFile("bad.json", "{\"a\": }");
    // The message carries the parser's position, so only its prefix is checked.
    EXPECT_TRUE(loadJsonFileNamingCause(value, "bad.json").starts_with("not JSON: "))
        << loadJsonFileNamingCause(value, "bad.json");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadJsonFile(value, "folder.json"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Util: WARNING  Failed to open file \"folder.json\": Is a directory\n"), std::string::npos)
        << log;

    ASSERT_EQ(::mkfifo("pipe.json", 0600), 0);
    // The temporary ofstream closes at the end of the statement, which gives the reader its end of
    // file.
    std::thread writer([] { std::ofstream("pipe.json") << R"({"from": "a pipe"})"; });
    const bool loaded = loadJsonFile(value, "pipe.json");
    // The thread is joined before the assertion, so a failing ASSERT never leaves a joinable
    // thread, whose destructor would call std::terminate.
    writer.join();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(value.stringify(), R"({"from":"a pipe"})");
}
