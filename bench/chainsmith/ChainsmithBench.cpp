// Whole Chainsmith runs on a simulated sample of 2,000 contigs and 200,000 reads, with and
// without consensus rebuilding. The program is single-threaded, so there is no thread axis.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "ChainsmithRun.h"
#include "ContigSimulation.h"

namespace fs = std::filesystem;

namespace {

// Holds a scratch folder and the paths of the simulated contig FASTA and read SAM written into it;
// the destructor removes the folder with everything in it.
struct SampleFiles {
    fs::path dir;
    std::string contigs;
    std::string alignments;

    SampleFiles() {
        std::string pattern = (fs::temp_directory_path() / "chainsmith_bench_XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place inside pattern's buffer, so pattern names
        // the folder that was actually created.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        dir = pattern;
        const contig_simulation::Sample sample =
            contig_simulation::simulate({.contigs = 2000, .reads = 200000, .readLength = 150, .seed = 42});
        contigs = (dir / "asm_C1_TRB.fa").string();
        alignments = (dir / "reads.sam").string();
        std::ofstream(contigs) << sample.fasta;
        std::ofstream(alignments) << sample.sam;
    }
    ~SampleFiles() { fs::remove_all(dir); }
};

// The function-local static builds the 2,000-contig, 200,000-read sample once, on first use, and
// both benchmarks share it; it is destroyed at program exit, which deletes the folder.
const SampleFiles& sampleFiles() {
    static const SampleFiles files;
    return files;
}

// Discards everything written: overflow returns c rather than EOF and xsputn reports all n
// characters taken, so the stream never enters a failed state while Chainsmith's output goes
// nowhere.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void runSample(benchmark::State& state, const char* extend) {
    const SampleFiles& files = sampleFiles();
    NullBuffer nullBuffer;
    std::ostream out(&nullBuffer);
    for (auto _ : state) {
        const int status = runChainsmith({files.contigs, files.alignments, "400000", "200000", extend}, out, out);
        if (status != 0) state.SkipWithError("Chainsmith failed");
    }
    // kIsIterationInvariantRate multiplies 200,000 by the iteration count and divides by elapsed
    // time: 3 iterations taking 6 s in all give 100,000 reads per second.
    state.counters["reads_per_s"] = benchmark::Counter(200000.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ChainsmithCountOnly(benchmark::State& state) { runSample(state, "false"); }
void BM_ChainsmithWithConsensus(benchmark::State& state) { runSample(state, "true"); }

}  // namespace

// Fixed iteration counts keep the whole runs short; the consensus variant runs once.
BENCHMARK(BM_ChainsmithCountOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChainsmithWithConsensus)->Unit(benchmark::kMillisecond)->Iterations(1);
