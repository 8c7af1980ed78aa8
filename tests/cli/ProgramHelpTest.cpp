// Every program and tool answers -h and --help with its usage and status 0, and writes nothing (on the stream it
// chose);
// a tool given an output path that starts with '-' refuses it and writes nothing either.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"

namespace {

std::vector<std::string> programs() {
    std::vector<std::string> names;
    std::stringstream list(CLI_PROGRAMS);
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    return names;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Runs the program in an empty folder; the logs go to a folder of their own so that the empty
// folder shows anything the program wrote.
struct RunInEmptyFolder {
    TemporaryFolder work{"helpwork"};
    TemporaryFolder logs{"helplogs"};
    ProgramRun run;
    std::vector<std::string> written;

    explicit RunInEmptyFolder(std::vector<std::string> argv) {
        argv.front() = std::string(std::getenv("PROJECT_BIN_DIR")) + "/" + argv.front();
        const std::filesystem::path previous = std::filesystem::current_path();
        std::filesystem::current_path(work.path);
        run = runProgramCapturing(argv, logs.file("out"), logs.file("err"));
        std::filesystem::current_path(previous);
        for (const auto& entry : std::filesystem::directory_iterator(work.path))
            written.push_back(entry.path().filename().string());
    }
};

class ProgramHelp : public testing::TestWithParam<std::string> {};

TEST_P(ProgramHelp, AnswersBothHelpFlagsWithItsUsageAndWritesNothing) {
    for (const std::string flag : {"--help", "-h"}) {
        SCOPED_TRACE(GetParam() + " " + flag);
        RunInEmptyFolder help({GetParam(), flag});
        EXPECT_EQ(help.run.status, 0) << help.run.err;
        EXPECT_NE(lowered(help.run.out + help.run.err).find("usage"), std::string::npos)
            << help.run.out << help.run.err;
        EXPECT_TRUE(help.written.empty()) << help.written.front();
    }
}

// Readforge and Genemeter print the help asked for on standard error, where their callers read it; every other
// program and tool on standard output. The other stream stays empty.
TEST_P(ProgramHelp, PrintsTheHelpOnItsOwnStream) {
    const bool onStandardError = GetParam() == "Readforge" || GetParam() == "Genemeter";
    RunInEmptyFolder help({GetParam(), "--help"});
    const std::string& chosen = onStandardError ? help.run.err : help.run.out;
    const std::string& other = onStandardError ? help.run.out : help.run.err;
    EXPECT_NE(lowered(chosen).find("usage"), std::string::npos) << chosen;
    EXPECT_EQ(other, "");
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ProgramHelp, testing::ValuesIn(programs()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(OutputPathLikeAnOption, IsRefusedAndNothingIsWritten) {
    const std::vector<std::vector<std::string>> cases = {
        {"simulate-atac-fragments", "-out"}, {"simulate-atac-cells", "-cells.csv", "10", "10", "10", "1"},
        {"controls", "-controls"},           {"simulate-genome", "--out", "-genome"},
        {"simulate-run", "--out", "-run"},
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(argv.front());
        RunInEmptyFolder refused(argv);
        EXPECT_NE(refused.run.status, 0);
        EXPECT_NE(refused.run.err.find("starts with '-'"), std::string::npos) << refused.run.err;
        EXPECT_TRUE(refused.written.empty()) << refused.written.front();
    }
}

}  // namespace
