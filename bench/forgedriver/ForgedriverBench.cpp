// forgedriver speed: ATAC streaming (feeders and Tagsplice into a reader draining both pipes) against
// decompressing the R1 lane alone, Tagsplice's memory on inputs of two sizes, and a WTA run of forgedriver
// against Readforge alone with the same arguments.
#include <fcntl.h>
#include <htslib/bgzf.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "SimulateGenome.h"
#include "SimulateRun.h"
#include "forgedriver/Forgedriver.h"

// posix_spawnp is handed this process's environment, so children see the PATH that main extends.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// status stays -1 when the spawn fails or the child does not exit normally; max_rss_kb is
// ru_maxrss as wait4 reports it for that child.
struct ChildResult {
    int status = -1;
    long max_rss_kb = 0;
    double seconds = 0;
};

// Runs a program with its output sent to `output` (or /dev/null) and measures it.
ChildResult measure(const std::vector<std::string>& arguments, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output is created or truncated at `output`, and its standard error
    // always goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    ChildResult result;
    // When the spawn fails, the result keeps status -1 and zero memory, but the elapsed time is
    // still filled in.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        wait4(pid, &status, 0, &usage);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.max_rss_kb = usage.ru_maxrss;
    }
    result.seconds = seconds(start);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// One ATAC lane of `pairs` pairs: I2 (the index read), R1 and R2 of 50 bases, BGZF-compressed.
void writeAtacLane(const std::string& prefix, size_t pairs) {
    // The fixed seed gives the same lanes on every run; one generator feeds all three files in
    // turn, so I2, R1 and R2 get different bases.
    std::mt19937 random(7);
    auto bases = [&](size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[random() & 3];
        return s;
    };
    const std::string quality(50, 'F'), indexQuality(63, 'F');
    for (const char* read : {"I2", "R1", "R2"}) {
        BGZF* file = bgzf_open((prefix + "_" + read + ".fastq.gz").c_str(), "w");
        std::string chunk;
        for (size_t p = 0; p < pairs; ++p) {
            // Index reads are 63 bases with a 63-character quality string, and R1 and R2 are 50
            // bases.
            const bool index = read[0] == 'I';
            chunk += "@pair" + std::to_string(p) + " " + read + "\n" + bases(index ? 63 : 50) + "\n+\n" +
                     (index ? indexQuality : quality) + "\n";
            // The text is flushed to BGZF once it passes 1 MiB, which bounds memory; the remainder
            // is written together with the close below.
            if (chunk.size() > (1 << 20)) {
                if (bgzf_write(file, chunk.data(), chunk.size()) < 0) throw std::runtime_error("cannot write a lane");
                chunk.clear();
            }
        }
        if (bgzf_write(file, chunk.data(), chunk.size()) < 0 || bgzf_close(file) != 0)
            throw std::runtime_error("cannot write a lane");
    }
}

void benchStreaming() {
    constexpr size_t PAIRS = 2000000;
    writeAtacLane("big", PAIRS);
    // The small lane has a quarter of the pairs, 500,000, for the Tagsplice memory comparison.
    writeAtacLane("small", PAIRS / 4);
    // The baseline is decompressing R1 alone; the relative names resolve in the work folder that
    // main switched into.
    const ChildResult alone = measure({"bgzip", "-d", "-c", "--", "big_R1.fastq.gz"});
    const double r1_bytes = static_cast<double>(fs::file_size("big_R1.fastq.gz"));

    const auto start = Clock::now();
    {
        // The braces end the session before the clock is read, so tearing it down is part of the
        // streamed time.
        forgedriver::StreamingSession session;
        forgedriver::setup_streaming_for_Forgelet_ATAC({support::Dict{{"library", "B"},
                                                                      {"IndexPair", "I2"},
                                                                      {"I2", "big_I2.fastq.gz"},
                                                                      {"R1", "big_R1.fastq.gz"},
                                                                      {"R2", "big_R2.fastq.gz"}}},
                                                       session);
        // The second pipe is drained on its own thread while this thread drains the first, so
        // neither pipe is left unread while the other is being consumed.
        std::thread r2([&] {
            std::ifstream in(session.pipes.readforge[1], std::ios::binary);
            char buffer[1 << 16];
            // The loop keeps going while a full buffer is read or a short final read still
            // returned bytes, which is gcount() > 0.
            while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
            }
        });
        std::ifstream in(session.pipes.readforge[0], std::ios::binary);
        char buffer[1 << 16];
        while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        }
        r2.join();
        // cleanup is passed true; a non-empty result is reported as a failed feeder, but the
        // timing is still printed.
        if (!session.cleanup(true).empty()) std::fprintf(stderr, "streaming: a feeder failed\n");
    }
    const double streamed = seconds(start);
    std::printf(
        "ATAC streaming, %zu pairs: bgzip -d of R1 alone %.2f s (%.1f MB/s compressed), "
        "feeders + Tagsplice into a reader %.2f s; rate ratio %.2f (target >= 0.8)\n",
        PAIRS, alone.seconds, r1_bytes / alone.seconds / 1e6, streamed, alone.seconds / streamed);

    for (const char* prefix : {"small", "big"}) {
        std::string index = std::string(prefix) + "_I2.fastq.gz", r1 = std::string(prefix) + "_R1.fastq.gz";
        const ChildResult merged = measure({"Tagsplice", index, r1});
        std::printf("Tagsplice on %s input (%zu pairs): %.2f s, max RSS %ld kB (status %d)\n", prefix,
                    std::string(prefix) == "big" ? PAIRS : PAIRS / 4, merged.seconds, merged.max_rss_kb, merged.status);
    }
}

void benchWta() {
    simulate::RunSpec spec;
    spec.seed = 3;
    spec.cells = 200;
    spec.readPairs = 400000;
    spec.lanesPerLibrary = 2;
    spec.contigLengths = {200000, 150000};
    spec.genesPerContig = 20;
    const simulate::RunFiles files = simulate::writeSimulatedRun(spec, "sim");
    fs::create_directories("ref/star_index");
    // The STAR index must exist under ref before either WTA command runs, and a failed build
    // aborts the WTA figure.
    if (measure(simulate::starIndexCommand({files.fasta, files.gtf}, "ref/star_index", spec.r2Length, 2)).status != 0)
        throw std::runtime_error("STAR index failed");
    std::string reads;
    // This builds the comma-separated R1,R2 list for each lane in order: two lanes give
    // l1_R1,l1_R2,l2_R1,l2_R2.
    for (const auto& lane : files.lanes)
        reads += (reads.empty() ? "" : ",") + lane.r1.string() + "," + lane.r2.string();
    // Each twice, alternating (forgedriver first: its FASTQ check writes the read-pair list Readforge alone
    // reads), the best of each, so that warming the page cache favours neither.
    double driver = 1e30, alone = 1e30;
    int status = 0;
    for (int round = 0; round < 2; ++round) {
        const ChildResult d = measure({"forgedriver", "--reads", reads, "--assay", "WTA", "--index", "ref", "--threads",
                                       "4", "--run-name", "R", "--use-star-long", "false"});
        const ChildResult a =
            measure({"Readforge", "--run-name", "R", "--seed", "115123145", "--assay", "WTA", "--pipeline",
                     "fastq_read_pairs.json", "--threads", "4", "--index", "ref/star_index"});
        // Each command keeps its fastest round.
        driver = std::min(driver, d.seconds);
        alone = std::min(alone, a.seconds);
        // Statuses are OR-ed, so a nonzero result from any run, including -1 for a failed spawn,
        // shows up as nonzero.
        status |= d.status | a.status;
    }
    std::printf(
        "WTA, %llu read pairs: forgedriver %.2f s, Readforge alone %.2f s; ratio %.3f (target <= 1.05)"
        " (status %d)\n",
        static_cast<unsigned long long>(spec.readPairs), driver, alone, driver / alone, status);
}

}  // namespace

// Without an argument both figures; "streaming" or "wta" for one of them.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    // The pid in the folder name keeps concurrent runs apart, and changing into it makes every
    // relative path above land there.
    const fs::path work = fs::temp_directory_path() / ("forgedriver_bench_" + std::to_string(getpid()));
    fs::create_directories(work);
    fs::current_path(work);
    // The folder holding this executable is prepended to PATH, so forgedriver, Readforge,
    // Tagsplice and bgzip are looked up there first.
    const std::string bin = fs::read_symlink("/proc/self/exe").parent_path().string();
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin + ":" + (path ? path : "")).c_str(), 1);
    int status = 0;
    try {
        if (only != "wta") benchStreaming();
        if (only != "streaming") benchWta();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "forgedriver_bench: %s\n", error.what());
        status = 1;
    }
    // Leave the work folder before removing it; this also runs after a caught exception.
    fs::current_path("/");
    fs::remove_all(work);
    return status;
}
