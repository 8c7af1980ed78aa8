// umitally on a generated table of twenty million reads over twenty thousand genes and five
// thousand cells, against `zcat` of the same file (wall time; "vs_zcat" is our time over zcat's,
// "peak_rss_MB" umitally's peak resident memory, "cpu_s" the CPU time of all its threads); the mixture fit of one
// bioproduct with a million molecules; the Mendix correction of an epitag cell with thirty thousand UMIs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ValidReadTable.h"
#include "mendix_resolve/MendixResolve.h"
#include "noisefloor/Noisefloor.h"

namespace {

namespace fs = std::filesystem;

// Scratch folder of the benchmark run, removed at exit.
struct Scratch {
    fs::path path;
    Scratch() {
        char name[] = "/tmp/umitallybenchXXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

Scratch& scratch() {
    static Scratch folder;
    return folder;
}

struct ChildRun {
    double seconds = 0;
    double cpu_seconds = 0;  // user and system time of all its threads
    double peak_rss_mb = 0;
};

// Runs argv in `dir` with its standard output to /dev/null (standard error kept).
ChildRun run_child(const std::vector<std::string>& argv, const fs::path& dir) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || chdir(dir.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    ChildRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

const std::string& table() {
    static const std::string path = [] {
        const std::string p = (scratch().path / "bench_Sorted_Valid_Reads.csv.0.gz").string();
        write_valid_read_table(ValidReadTableSpec{}, p);
        const fs::path metadata = scratch().path / "metadata.json";
        FILE* out = std::fopen(metadata.c_str(), "w");
        std::fputs("{\"Run_Base_Name\": \"bench\", \"Assay\": \"WTA\"}", out);
        std::fclose(out);
        return p;
    }();
    return path;
}

void BM_UmitallyAgainstZcat(benchmark::State& state) {
    const std::string& path = table();
    ChildRun zcat, umitally;
    for (auto _ : state) {
        zcat = run_child({"zcat", path}, scratch().path);
        umitally =
            run_child({UMITALLY_PROGRAM, "--valid-annot", path, "--run-metadata", "metadata.json"}, scratch().path);
        state.SetIterationTime(umitally.seconds);
    }
    state.counters["zcat_s"] = zcat.seconds;
    state.counters["cpu_s"] = umitally.cpu_seconds;
    state.counters["zcat_cpu_s"] = zcat.cpu_seconds;
    state.counters["vs_zcat"] = umitally.seconds / zcat.seconds;
    state.counters["peak_rss_MB"] = umitally.peak_rss_mb;
}
BENCHMARK(BM_UmitallyAgainstZcat)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_MixtureFitOfAMillionMolecules(benchmark::State& state) {
    std::vector<std::int64_t> counts;
    std::uint64_t x = 5;
    for (int i = 0; i < 1'000'000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t r = x >> 33;
        counts.push_back(r % 3 == 0 ? 1 + static_cast<std::int64_t>(r % 2) : 10 + static_cast<std::int64_t>(r % 300));
    }
    for (auto _ : state) benchmark::DoNotOptimize(noisefloor::sievex_reads_per_mol(counts, 100));
}
BENCHMARK(BM_MixtureFitOfAMillionMolecules)->Unit(benchmark::kMillisecond);

void BM_MendixCorrectionOfALargeEpitagCell(benchmark::State& state) {
    mendix_resolve::UmiCounts counts;
    std::uint64_t x = 9;
    for (int i = 0; i < 30'000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        std::string umi;
        for (int b = 0; b < 12; ++b) umi += "ACGT"[(x >> (20 + 2 * b)) & 3];
        counts.emplace_back(umi, 1 + static_cast<std::int64_t>((x >> 50) % 20));
    }
    std::sort(counts.begin(), counts.end());
    counts.erase(
        std::unique(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        counts.end());
    for (auto _ : state) benchmark::DoNotOptimize(mendix_resolve::seq_error_correction(counts));
}
BENCHMARK(BM_MendixCorrectionOfALargeEpitagCell)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
