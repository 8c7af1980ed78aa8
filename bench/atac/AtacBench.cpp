// Fragment extraction on 5 and 20 million records against `samtools view -@ 8 -c` of the same BAM,
// for 1, 2, 4 and 8 workers, with the peak memory of the extraction; and `bwa-mem2 mem -C -t 4`
// through the layer against `bwa mem -C -t 4`, and the whole alignment pipeline (run_bwa_mem2)
// against bwa alone. Figures are wall times; "vs_reference" is ours over the reference tool's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/BenchSupport.h"
#include "SimulateAtac.h"
#include "fragmap/Fragmap.h"
#include "support/PackageLogger.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
    static const BenchScratch folder("atacbench");
    return folder.path;
}

ChildRun runChild(const std::vector<std::string>& argv) { return run_child(argv, scratch()); }

std::string program(const std::string& name) { return std::string(PROGRAM_DIR) + "/" + name; }

// A positions-only BAM of `pairs` read pairs over three 40 Mb contigs.
const fs::path& bamOf(uint32_t pairs) {
    static std::map<uint32_t, fs::path> made;
    auto& path = made[pairs];
    if (path.empty()) {
        simulate::AtacSpec spec;
        spec.seed = pairs;
        spec.contigLengths = {40000000, 40000000, 40000000};
        spec.mitoLength = 16569;
        spec.sequences = false;
        spec.regions = 0;
        spec.backgroundFragments = pairs - pairs / 50;
        spec.duplicateFragments = pairs / 100;
        spec.sharedFragments = pairs / 200;
        spec.mitoFragments = pairs / 200;
        spec.repeatFragments = pairs / 1000;
        spec.longInserts = pairs / 1000;
        path = scratch() / ("pairs" + std::to_string(pairs) + ".bam");
        simulate::writeAtacBam(simulate::simulateAtac(spec), path, 8);
    }
    return path;
}

void BM_FragmentExtraction(benchmark::State& state) {
    const auto pairs = static_cast<uint32_t>(state.range(0));
    const auto nproc = static_cast<int>(state.range(1));
    const fs::path& bam = bamOf(pairs);
    const ChildRun reference = runChild({"samtools", "view", "-@", "8", "-c", bam});
    ChildRun ours;
    for (auto _ : state)
        ours = runChild({program("atac_fragments_run"), bam, scratch() / "table.tsv", std::to_string(nproc)});
    state.counters["records"] = 2.0 * pairs;
    state.counters["reference_s"] = reference.seconds;
    state.counters["vs_reference"] = ours.seconds / reference.seconds;
    state.counters["cpu_s"] = ours.cpu_seconds;
    state.counters["reference_cpu_s"] = reference.cpu_seconds;
    state.counters["peak_rss_MB"] = ours.peak_rss_mb;
}
BENCHMARK(BM_FragmentExtraction)
    ->Args({10000000, 1})
    ->Args({10000000, 2})
    ->Args({10000000, 4})
    ->Args({10000000, 8})
    ->Args({2500000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A 4 Mb genome with its index and the annotated read pair of a library of `pairs` pairs.
struct AlignmentInput {
    fs::path folder;
    std::string prefix;
};
const AlignmentInput& alignmentInput() {
    static const AlignmentInput input = [] {
        AlignmentInput in{scratch() / "align", ""};
        fs::create_directories(in.folder / "ref" / "bwa-mem2_index");
        simulate::AtacSpec spec;
        spec.contigLengths = {2000000, 2000000};
        spec.regions = 200;
        spec.fragmentsPerRegion = 1000;
        spec.backgroundFragments = 100000;
        const simulate::AtacTruth truth = simulate::simulateAtac(spec);
        in.prefix = (in.folder / "ref" / "bwa-mem2_index" / "genome.fa").string();
        simulate::writeAtacFasta(truth, in.prefix);
        runChild({"bwa", "index", in.prefix});
        simulate::writeAtacFastqPair(truth, in.folder, "master");
        return in;
    }();
    return input;
}

void BM_AlignerLayer(benchmark::State& state) {
    const AlignmentInput& in = alignmentInput();
    const std::string r1 = (in.folder / "master_R1.annotated.fastq.gz").string();
    const std::string r2 = (in.folder / "master_R2.annotated.fastq.gz").string();
    const ChildRun reference = runChild({"bwa", "mem", "-C", "-t", "4", in.prefix, r1, r2});
    ChildRun ours;
    for (auto _ : state) ours = runChild({program("bwa-mem2"), "mem", "-C", "-t", "4", in.prefix, r1, r2});
    state.counters["reference_s"] = reference.seconds;
    state.counters["vs_reference"] = ours.seconds / reference.seconds;
    state.counters["cpu_s"] = ours.cpu_seconds;
    state.counters["reference_cpu_s"] = reference.cpu_seconds;
}
BENCHMARK(BM_AlignerLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_AlignmentPipeline(benchmark::State& state) {
    const AlignmentInput& in = alignmentInput();
    const std::string r1 = (in.folder / "master_R1.annotated.fastq.gz").string();
    const std::string r2 = (in.folder / "master_R2.annotated.fastq.gz").string();
    const double reference = runChild({"bwa", "mem", "-C", "-t", "4", in.prefix, r1, r2}).seconds;
    const std::string path = std::getenv("PATH");
    setenv("PATH", (std::string(PROGRAM_DIR) + ":" + path).c_str(), 1);
    support::log::set_level(support::log::Level::WARNING);
    const fs::path previous = fs::current_path();
    fs::current_path(in.folder);
    double ours = 0;
    for (auto _ : state) {
        fs::copy_file(r1, "L1_R1.annotated.fastq.gz", fs::copy_options::overwrite_existing);
        fs::copy_file(r2, "L1_R2.annotated.fastq.gz", fs::copy_options::overwrite_existing);
        const auto start = std::chrono::steady_clock::now();
        fragmap::run_bwa_mem2("ref", 4, "L1");
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    fs::current_path(previous);
    setenv("PATH", path.c_str(), 1);
    state.counters["reference_s"] = reference;
    state.counters["vs_reference"] = ours / reference;
}
BENCHMARK(BM_AlignmentPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
