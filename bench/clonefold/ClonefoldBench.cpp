// clonefold on a generated table of a million reads in 40,000 (cell, chain) groups with 1, 2 and 4
// workers, against `LC_ALL=C sort -t'|' -k1,1n -k3,3 -S 1G --parallel=4` of the same file into a
// file: the sort reads every row, groups by cell and chain and writes every byte once. Counters:
// "vs_sort" (our wall time over the sort's), "groups_per_s", "peak_rss_MB" of the producer and
// "table_MB", the table's plain size. With CLONEFOLD_BEFORE naming another build of the command (an earlier
// version, say), that one runs in the same round too: "before_vs_sort".

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../common/BenchSupport.h"
#include "SimulateVdj.h"

namespace {

namespace fs = std::filesystem;

constexpr double kGroups = 40000;

BenchScratch& scratch() {
    static BenchScratch folder("clonefoldbench");
    return folder;
}

// 20,000 cells with TRA and TRB, 1 to 4 molecules of 1 to 19 reads: about 25 reads a group.
const std::string& table() {
    static const std::string path = [] {
        simulate::GenomeSpec genome_spec;
        const simulate::GenomeTruth genome = simulate::simulateGenome(genome_spec);
        simulate::VdjSpec spec;
        spec.sample = "bench";
        spec.cells = 20000;
        spec.maxMolecules = 4;
        spec.maxReadsPerMolecule = 19;
        spec.files = 1;
        spec.repeatedGroups = 0;
        const simulate::VdjRun run = simulate::simulateVdjRun(genome, spec);
        const std::string p = (scratch().path / "bench_VDJ_TCR_Valid_Reads.csv").string();
        FILE* out = std::fopen(p.c_str(), "w");
        if (!out) throw std::runtime_error("cannot write " + p);
        for (const simulate::VdjReadTruth& read : run.reads) {
            const std::string line = simulate::formatVdjReadLine(read) + "\n";
            std::fwrite(line.data(), 1, line.size(), out);
        }
        if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + p);
        return p;
    }();
    return path;
}

void BM_ClonefoldAgainstSort(benchmark::State& state) {
    const std::string& path = table();
    const std::string workers = std::to_string(state.range(0));
    const fs::path sort_dir = scratch().path / "sort";
    const fs::path run_dir = scratch().path / ("run_" + workers);
    ChildRun sort, run;
    for (auto _ : state) {
        fs::remove_all(sort_dir);
        fs::remove_all(run_dir);
        fs::create_directories(sort_dir);
        fs::create_directories(run_dir);
        setenv("LC_ALL", "C", 1);
        sort = run_child({"sort", "-t|", "-k1,1n", "-k3,3", "-S", "1G", "--parallel=4", "-o", "sorted.csv", path},
                         sort_dir);
        setenv("CORES_ALLOCATED_PER_CWL_PROCESS", workers.c_str(), 1);
        run = run_child({CLONEFOLD_PROGRAM, "--vdj-valid-reads", path}, run_dir);
        state.SetIterationTime(run.seconds);
        if (const char* before = std::getenv("CLONEFOLD_BEFORE")) {
            fs::remove_all(run_dir);
            fs::create_directories(run_dir);
            state.counters["before_vs_sort"] =
                run_child({before, "--vdj-valid-reads", path}, run_dir).seconds / sort.seconds;
        }
    }
    state.counters["sort_s"] = sort.seconds;
    state.counters["vs_sort"] = run.seconds / sort.seconds;
    state.counters["groups_per_s"] = kGroups / run.seconds;
    state.counters["peak_rss_MB"] = run.peak_rss_mb;
    state.counters["table_MB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ClonefoldAgainstSort)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
