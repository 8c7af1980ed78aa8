// chromastat on a simulated name-grouped BAM against `samtools view -@ 4 -c`, and depthgauge's
// eight-fraction subsampling of ten million valid reads against `zcat` of the same files.
// Each figure is wall time; the "vs_reference" counter is our time over the reference tool's.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>

#include "Depthgauge.h"
#include "SimRandom.h"
#include "TestSupport.h"

namespace {

using namespace metrics_test;

// Each pair writes two SAM lines, which gives the three million records.
constexpr uint64_t BAM_PAIRS = 1500000;  // three million records
constexpr uint64_t VALID_READ_LINES = 10000000;
constexpr uint32_t VALID_READ_FILES = 8;

TempFolder& scratch() {
    static TempFolder folder;
    return folder;
}

// Times one call of work on the steady clock, which does not jump if the wall clock is adjusted.
double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Standard output is discarded, and a nonzero exit throws with the program's error text, so a
// failed run stops the benchmark instead of being timed.
void mustRun(const std::vector<std::string>& argv) {
    const ProgramRun run = runProgram(argv, scratch().path, "/dev/null");
    if (run.status != 0) throw std::runtime_error(argv[0] + " failed: " + run.err);
}

// Pairs in name order as the aligner and fixmate leave them: mostly confident nuclear fragments,
// some mitochondrial, unaligned and low-quality pairs.
const std::string& simulatedBam() {
    // The static lambda runs only on the first call, so the BAM is built once per process and
    // shared by later callers.
    static const std::string path = [] {
        const std::string sam = scratch().file("bench.sam"), bam = scratch().file("bench.bam");
        FILE* out = fopen(sam.c_str(), "w");
        // The queryname sort order in the header holds because names are zero-padded to nine
        // digits, so their text order matches the order of i.
        fputs("@HD\tVN:1.6\tSO:queryname\n@SQ\tSN:chr1\tLN:50000000\n@SQ\tSN:chrM\tLN:16569\n", out);
        simulate::SimRandom rng(3);
        const std::string bases = rng.bases(50), quality(50, 'F');
        for (uint64_t i = 0; i < BAM_PAIRS; ++i) {
            // Every 20th pair is mitochondrial and every 33rd unaligned, so multiples of 660, such
            // as i = 0, are both. Flags 99 and 147 make a proper pair; 73 and 133 leave the second
            // mate unmapped.
            const bool mito = i % 20 == 0, unaligned = i % 33 == 0;
            const char* contig = mito ? "chrM" : "chr1";
            // Starts stay inside the contigs: on chrM the largest start 16000, plus a 400-base
            // mate offset and a 50-base read, ends at 16450, below the length 16569.
            const uint64_t start = rng.between(1, mito ? 16000 : 49990000);
            const uint64_t mateStart = start + rng.between(0, 400);
            // MAPQ drawn uniformly from 0 to 60 supplies the low-quality pairs.
            const int mapq = static_cast<int>(rng.between(0, 60));
            fprintf(out, "p%09lu\t%d\t%s\t%lu\t%d\t50M\t=\t%lu\t0\t%s\t%s\n", i, unaligned ? 73 : 99, contig, start,
                    mapq, mateStart, bases.c_str(), quality.c_str());
            fprintf(out, "p%09lu\t%d\t%s\t%lu\t%d\t%s\t=\t%lu\t0\t%s\t%s\n", i, unaligned ? 133 : 147,
                    unaligned ? "*" : contig, unaligned ? 0 : mateStart, unaligned ? 0 : 60, unaligned ? "*" : "50M",
                    start, bases.c_str(), quality.c_str());
        }
        fclose(out);
        // samtools converts the SAM to BAM with four threads, and the text SAM is deleted
        // afterwards.
        mustRun({"samtools", "view", "-@", "4", "-b", "-o", bam, sam});
        fs::remove(sam);
        return bam;
    }();
    return path;
}

// Valid-read tables sorted by gene, cell and UMI, the genes dealt over the files.
const std::vector<std::string>& simulatedValidReads() {
    // Built once per process on the first call, like the BAM.
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> files;
        std::vector<gzFile> outs;
        for (uint32_t k = 0; k < VALID_READ_FILES; ++k) {
            files.push_back(scratch().file("valid.csv." + std::to_string(k) + ".gz"));
            // Level-1 gzip ("wb1") keeps generating ten million lines quick.
            outs.push_back(gzopen(files.back().c_str(), "wb1"));
        }
        simulate::SimRandom rng(5);
        uint64_t written = 0;
        char line[128];
        // Genes rise one at a time, and within a gene cells rise by steps of 1 to 4 from 100000 to
        // below 100400, so each file's lines come in ascending gene and cell order, with one
        // molecule's reads together.
        for (uint32_t gene = 0; written < VALID_READ_LINES; ++gene)
            for (uint32_t cell = 100000; cell < 100400 && written < VALID_READ_LINES; cell += 1 + rng.between(0, 3)) {
                const uint64_t molecules = rng.between(1, 6);
                for (uint64_t m = 0; m < molecules; ++m) {
                    const std::string umi = rng.bases(8);
                    for (uint64_t r = rng.between(1, 4); r > 0; --r, ++written) {
                        const int length = snprintf(line, sizeof(line), "%u,%s,GENE%05u,\n", cell, umi.c_str(), gene);
                        // Gene g always goes to file g % 8; for example, genes 3, 11 and 19 all
                        // land in file 3, so each file holds whole genes.
                        gzwrite(outs[gene % VALID_READ_FILES], line, static_cast<unsigned>(length));
                    }
                }
            }
        for (gzFile out : outs) gzclose(out);
        return files;
    }();
    return paths;
}

void BM_Chromastat(benchmark::State& state) {
    const std::string& bam = simulatedBam();
    // The reference is timed once, outside the loop, while ours keeps the time of the last
    // iteration.
    const double reference = secondsOf([&] { mustRun({"samtools", "view", "-@", "4", "-c", bam}); });
    double ours = 0;
    for (auto _ : state) ours = secondsOf([&] { mustRun({programPath("chromastat"), bam, "chrM", "4"}); });
    state.counters["reference_s"] = reference;
    state.counters["vs_reference"] = ours / reference;
}
BENCHMARK(BM_Chromastat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// zcat of the tables, and the putative cells of the subsampling runs.
double zcatSeconds(const std::vector<std::string>& files) {
    std::vector<std::string> zcat{"zcat"};
    zcat.insert(zcat.end(), files.begin(), files.end());
    return secondsOf([&] { mustRun(zcat); });
}

// Labels 100000, 100002 up to 100398, 200 cells, each numbered in insertion order, because
// cells.size() is read before the label is added.
PutativeCells everyOtherCell() {
    PutativeCells cells;
    for (uint32_t cell = 100000; cell < 100400; cell += 2) cells.try_emplace(std::to_string(cell), cells.size());
    return cells;
}

void BM_Depthgauge(benchmark::State& state) {
    const std::vector<std::string>& files = simulatedValidReads();
    const double reference = zcatSeconds(files);
    const PutativeCells cells = everyOtherCell();
    const CorrectedMolsTable table;
    // Only the first eight fractions are used, which is the eight-fraction subsampling being
    // compared.
    const std::vector<double> fractions(DEPTHGAUGE_FRACTIONS.begin(), DEPTHGAUGE_FRACTIONS.begin() + 8);
    double ours = 0;
    for (auto _ : state)
        ours = secondsOf([&] {
            // DoNotOptimize keeps the result alive so the compiler cannot discard the call being
            // timed.
            benchmark::DoNotOptimize(
                computeAllDepthgauge(files, table, cells, {"mRNA"}, DEPTHGAUGE_SEED, 8, fractions));
        });
    state.counters["reference_s"] = reference;
    state.counters["vs_reference"] = ours / reference;
}
BENCHMARK(BM_Depthgauge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One task alone: the cost of one point, free of how busy the machine's other cores are.
void BM_DepthgaugeOneTask(benchmark::State& state) {
    const std::vector<std::string>& files = simulatedValidReads();
    const double reference = zcatSeconds(files);
    const PutativeCells cells = everyOtherCell();
    const CorrectedMolsTable table;
    double ours = 0;
    for (auto _ : state)
        ours = secondsOf(
            [&] { benchmark::DoNotOptimize(computeDepthgauge(files, table, 0.9, "mRNA", cells, DEPTHGAUGE_SEED)); });
    state.counters["reference_s"] = reference;
    state.counters["vs_reference"] = ours / reference;
}
BENCHMARK(BM_DepthgaugeOneTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
