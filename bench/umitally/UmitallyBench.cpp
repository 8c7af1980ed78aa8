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

#include "../common/ChildRun.h"
#include "ValidReadTable.h"
#include "mendix_resolve/MendixResolve.h"
#include "noisefloor/Noisefloor.h"

namespace {

namespace fs = std::filesystem;

using bench::ChildRun;
using bench::run_child;

bench::ScratchFolder& scratch() {
    static bench::ScratchFolder folder("umitallybench");
    return folder;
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
