// The ATAC steps stopped by a signal inside the program that drives them, which ends on stop signals with a
// handler of its own: the temporaries of fragment post-processing and of peak calling go with the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "AtacTestSupport.h"
#include "cutsitemaker/Cutsitemaker.h"
#include "forgedriver/Forgedriver.h"
#include "summitscan/Summitscan.h"

namespace {

// Runs `work` in a child process with the driver's stop handling, sends it `signal` once `ready` names a file,
// and returns how the child ended.
int stopped_status(const std::function<void()>& work, const std::string& ready, int signal) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            forgedriver::install_signal_cleanup();
            work();
        } catch (...) {
            _exit(3);
        }
        _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(child, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(child, signal);
    ::waitpid(child, &status, 0);
    return status;
}

// Names in the working folder (and in the peak caller's folder) that the run made.
std::vector<std::string> left_behind() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
        const std::string name = entry.path().string();
        if (name.find("R1") != std::string::npos || name.find("macs2_peaks") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(AtacStop, FragmentPostProcessingStoppedWhileMergingLeavesNoPartialFile) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        ScratchDirectory scratch;
        FakePrograms fakes;
        // The sort hands over a table long enough to be stopped in the merge that follows it.
        fakes.add("sort", "yes $'chr1\\t100\\t200\\tAACG\\t1' | head -n 4000000");
        writeWholeFile("R1.fragments.tsv", "chr1\t100\t200\tAACG\t1\n");
        const int status = stopped_status([] { cutsitemaker::post_process_fragments_tsv("R1.fragments.tsv", "R1", 1); },
                                          ".R1_ATAC_Fragments.bed.gz.partial", signal);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the merge ended before the signal: " << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        std::filesystem::remove("R1.fragments.tsv");
        EXPECT_EQ(left_behind(), std::vector<std::string>{});
    }
}

TEST(AtacStop, PeakCallingStoppedLeavesNoScratchFolderNorPeakCallerFolder) {
    ScratchDirectory scratch;
    FakePrograms fakes;
    fakes.add("macs3",
              "while [ $# -gt 0 ]; do case \"$1\" in --name) name=$2;; --tempdir) tmp=$2;; --outdir) out=$2;; esac; "
              "shift; done\n"
              "mkdir -p \"$out\"; echo partial > \"$out/${name}_peaks.narrowPeak\"\n"
              "sleep 30 & touch started; wait");
    writeWholeFile("ends.bed", "chr1\t100\t101\tAACG\t1\n");
    const summitscan::ContigSizes sizes = {{"chr1", 5000}};
    const int status = stopped_status([&] { summitscan::call_peaks("R1", "ends.bed", sizes, 1); }, "started", SIGINT);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}
