// Fragment post-processing (one sort, one pass writing the three files) on a table of 3 million rows at 8
// threads against `sort` + `bgzip -@8` of the same rows (fragments, cut sites and fragment ends), and against the shell
// pipeline it replaced (sort, awk, a second sort, a merge with tee, three bgzip and three tabix runs), whose outputs it
// must equal ("identical"). Fragment extraction on 5 and 20 million records against `samtools view -@ 8 -c` of the same
// BAM, for 1, 2, 4 and 8 workers, with the peak memory of the extraction; and `bwa-mem2 mem -C -t 4` through the layer
// against `bwa mem -C -t 4`, and the whole alignment pipeline (run_bwa_mem2) against bwa alone. Figures are wall times;
// "vs_reference" is ours over the reference tool's.

#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "cutsitemaker/Cutsitemaker.h"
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

// A fragments table of `rows` rows as fragment extraction writes it: contigs in header order, starts rising
// with some disorder, 2,000 cell barcodes, counts of 1 to 3.
const fs::path& fragmentsTableOf(uint32_t rows) {
    static std::map<uint32_t, fs::path> made;
    auto& path = made[rows];
    if (path.empty()) {
        path = scratch() / ("fragments" + std::to_string(rows) + ".tsv");
        std::FILE* out = std::fopen(path.c_str(), "w");
        if (!out) throw std::runtime_error("cannot write " + path.string());
        uint64_t state = rows;
        auto next = [&state](uint64_t bound) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return (state >> 33) % bound;
        };
        const char* contigs[] = {"chr1", "chr2", "chr10"};
        for (int c = 0; c < 3; ++c) {
            uint64_t position = 0;
            for (uint32_t i = 0; i < rows / 3; ++i) {
                position += next(30);
                const uint64_t start = position + next(400);
                std::fprintf(out, "%s\t%llu\t%llu\tCELL%05llu\t%llu\n", contigs[c],
                             static_cast<unsigned long long>(start),
                             static_cast<unsigned long long>(start + 10 + next(600)),
                             static_cast<unsigned long long>(next(2000)), static_cast<unsigned long long>(1 + next(3)));
            }
        }
        if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path.string());
    }
    return path;
}

// Fragment post-processing against its floor, in interleaved rounds (BENCH_ROUNDS, 3 by default): "sort + bgzip"
// sorts the table as we do (same keys, `--parallel T -S20G`) into `bgzip -@ T` and compresses the fragment-end and
// transposase-site rows (made beforehand) with `bgzip -@ T` too, so that it writes every row we write, once.
// "vs_reference" is the median of our times over the median of its, "vs_reference_worst" the largest ratio of one
// round; "vs_fragments_only" compares with `sort | bgzip` of the fragments alone. The shell pipeline it replaced
// runs once; "identical" tells whether its three files decode to the same rows as ours.
void BM_FragmentPostProcessing(benchmark::State& state) {
    const auto rows = static_cast<uint32_t>(state.range(0));
    const std::string threads = std::to_string(state.range(1));
    const std::string table = fragmentsTableOf(rows).string();
    const fs::path old_dir = scratch() / "post_old";
    const fs::path new_dir = scratch() / "post_new";
    const fs::path reference_dir = scratch() / "post_reference";
    for (const fs::path& dir : {old_dir, new_dir, reference_dir}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    const std::string keys = "-k1,1V -k2,2n -k3,3n";
    const std::string old_pipeline =
        "set -e -o pipefail; sort --parallel " + threads + " -S20G " + keys + " " + table + " -s > F.bed; " +
        "<F.bed awk -v OFS=\"\\t\" ' { print $1, $2, $2 + 1, $4, $5, \"+\" > \"L.bed\" ; print $1, $3 - 1, $3, $4, $5, "
        "\"-\" } ' | sort " +
        keys + " -s > \"R.bed\"; sort " + keys +
        " --merge -s L.bed R.bed | tee E.bed | awk -v OFS=\"\\t\" ' { print $1, $2, $3, $4, $5 } ' > \"S.bed\"; " +
        "for f in S F E; do bgzip -f $f.bed -@ " + threads + "; tabix -p bed $f.bed.gz; done; rm L.bed R.bed";
    const ChildRun old = run_child({"bash", "-c", old_pipeline}, old_dir);
    runChild({"bash", "-o", "pipefail", "-c",
              "bgzip -dc " + (old_dir / "E.bed.gz").string() + " > " + (reference_dir / "ends.bed").string() +
                  " && bgzip -dc " + (old_dir / "S.bed.gz").string() + " > " + (reference_dir / "sites.bed").string()});
    const std::string sort_bgzip =
        "sort --parallel " + threads + " -S20G " + keys + " " + table + " -s | bgzip -@ " + threads + " > F.bed.gz";
    const std::vector<std::string> reference_all = {"bash", "-o", "pipefail", "-c",
                                                    sort_bgzip + " && bgzip -@ " + threads +
                                                        " -c ends.bed > E.bed.gz && bgzip -@ " + threads +
                                                        " -c sites.bed > S.bed.gz"};
    const std::vector<std::string> reference_fragments = {"bash", "-o", "pipefail", "-c", sort_bgzip};
    support::log::set_level(support::log::Level::WARNING);
    const fs::path previous = fs::current_path();
    Rounds reference, fragments_only, ours;
    double worst = 0;
    for (auto _ : state) {
        for (int round = 0; round < bench_rounds(); ++round) {
            reference.add(run_child(reference_all, reference_dir).seconds);
            fragments_only.add(run_child(reference_fragments, reference_dir).seconds);
            fs::current_path(new_dir);
            const auto start = std::chrono::steady_clock::now();
            cutsitemaker::post_process_fragments_tsv(table, "R1", static_cast<int>(state.range(1)));
            ours.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            fs::current_path(previous);
            worst = std::max(worst, ours.seconds.back() / reference.seconds.back());
        }
        state.SetIterationTime(ours.median());
    }
    bool identical = true;
    for (const auto& [old_name, new_name] : std::vector<std::pair<std::string, std::string>>{
             {"F", "R1_ATAC_Fragments"}, {"E", "R1_ATAC_Fragment_Ends"}, {"S", "R1_ATAC_Transposase_Sites"}}) {
        const std::string compare = "cmp -s <(bgzip -dc " + (old_dir / (old_name + ".bed.gz")).string() +
                                    ") <(bgzip -dc " + (new_dir / (new_name + ".bed.gz")).string() + ")";
        try {
            runChild({"bash", "-c", compare});
        } catch (const std::runtime_error&) {
            identical = false;
        }
    }
    state.counters["rows"] = rows;
    state.counters["reference_min_s"] = reference.min();
    state.counters["reference_median_s"] = reference.median();
    state.counters["ours_min_s"] = ours.min();
    state.counters["ours_median_s"] = ours.median();
    state.counters["old_s"] = old.seconds;
    state.counters["vs_reference"] = ours.median() / reference.median();
    state.counters["vs_reference_worst"] = worst;
    state.counters["vs_fragments_only"] = ours.median() / fragments_only.median();
    state.counters["old_vs_reference"] = old.seconds / reference.median();
    state.counters["identical"] = identical ? 1 : 0;
}
BENCHMARK(BM_FragmentPostProcessing)
    ->Args({3000000, 8})
    ->Args({3000000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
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
