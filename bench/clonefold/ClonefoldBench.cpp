// clonefold on a generated table of a million reads in 40,000 (cell, chain) groups with 1, 2 and 4
// workers, against `LC_ALL=C sort -t'|' -k1,1n -k3,3 -S 1G --parallel=4` of the same file into a
// file: the sort reads every row, groups by cell and chain and writes every byte once. The two run
// in interleaved rounds (BENCH_ROUNDS, 3 by default). Counters: "sort_min_s"/"sort_median_s" and
// "ours_min_s"/"ours_median_s", "vs_sort" (median over median), "vs_sort_worst" (the largest ratio of one
// round), "groups_per_s", "peak_rss_MB" of the producer and "table_MB", the table's plain size. With
// CLONEFOLD_BEFORE naming another build of the command (an earlier version, say), that one runs in every
// round too ("before_vs_sort", "before_vs_sort_worst"), and "identical" tells whether the two builds'
// archives hold the same folders, files and contents (the single-read contig files compared as sets of
// records, whose order depends on the workers). CLONEFOLD_BENCH_TABLE names a table to use (made there when
// missing) instead of one in the scratch folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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
        const char* kept = std::getenv("CLONEFOLD_BENCH_TABLE");
        if (kept && fs::exists(kept)) return std::string(kept);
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
        const std::string p = kept ? kept : (scratch().path / "bench_VDJ_TCR_Valid_Reads.csv").string();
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

// What the archives of `dir` hold: every member's path and content, the records of a single-read contig file
// sorted (their order depends on the workers).
std::map<std::string, std::string> archive_contents(const fs::path& dir) {
    const fs::path decoded = dir / ".decoded";
    fs::remove_all(decoded);
    fs::create_directories(decoded);
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().string().ends_with(".tar.gz"))
            run_child({"tar", "-xzf", entry.path().string(), "-C", decoded.string()}, dir);
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(decoded)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (entry.path().extension() == ".fasta") {
            std::vector<std::string> records;
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = text.find('\n', at);
                end = end == std::string::npos ? text.size() : text.find('\n', end + 1);
                end = end == std::string::npos ? text.size() : end + 1;
                records.push_back(text.substr(at, end - at));
                at = end;
            }
            std::sort(records.begin(), records.end());
            text.clear();
            for (const std::string& record : records) text += record;
        }
        contents[fs::relative(entry.path(), decoded).string()] = std::move(text);
    }
    fs::remove_all(decoded);
    return contents;
}

void BM_ClonefoldAgainstSort(benchmark::State& state) {
    const std::string& path = table();
    const std::string workers = std::to_string(state.range(0));
    const fs::path sort_dir = scratch().path / "sort";
    const fs::path run_dir = scratch().path / ("run_" + workers);
    const fs::path before_dir = scratch().path / ("before_" + workers);
    const char* before = std::getenv("CLONEFOLD_BEFORE");
    auto fresh = [](const fs::path& dir) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    };
    Rounds sort, ours, earlier;
    double worst = 0, before_worst = 0, peak_rss = 0;
    for (auto _ : state) {
        setenv("LC_ALL", "C", 1);
        setenv("CORES_ALLOCATED_PER_CWL_PROCESS", workers.c_str(), 1);
        for (int round = 0; round < bench_rounds(); ++round) {
            fresh(sort_dir);
            const double sorted =
                run_child({"sort", "-t|", "-k1,1n", "-k3,3", "-S", "1G", "--parallel=4", "-o", "sorted.csv", path},
                          sort_dir)
                    .seconds;
            sort.add(sorted);
            fresh(run_dir);
            const ChildRun run = run_child({CLONEFOLD_PROGRAM, "--vdj-valid-reads", path}, run_dir, true);
            ours.add(run.seconds);
            peak_rss = std::max(peak_rss, run.peak_rss_mb);
            worst = std::max(worst, run.seconds / sorted);
            if (before) {
                fresh(before_dir);
                earlier.add(run_child({before, "--vdj-valid-reads", path}, before_dir, true).seconds);
                before_worst = std::max(before_worst, earlier.seconds.back() / sorted);
            }
        }
        state.SetIterationTime(ours.median());
    }
    if (before) {
        const auto contents = archive_contents(run_dir);
        state.counters["identical"] = !contents.empty() && contents == archive_contents(before_dir) ? 1 : 0;
        state.counters["archived_files"] = static_cast<double>(contents.size());
        state.counters["before_median_s"] = earlier.median();
        state.counters["before_vs_sort"] = earlier.median() / sort.median();
        state.counters["before_vs_sort_worst"] = before_worst;
    }
    state.counters["sort_min_s"] = sort.min();
    state.counters["sort_median_s"] = sort.median();
    state.counters["ours_min_s"] = ours.min();
    state.counters["ours_median_s"] = ours.median();
    state.counters["vs_sort"] = ours.median() / sort.median();
    state.counters["vs_sort_worst"] = worst;
    state.counters["groups_per_s"] = kGroups / ours.median();
    state.counters["peak_rss_MB"] = peak_rss;
    state.counters["table_MB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ClonefoldAgainstSort)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
