// Readforge speed: annotation throughput with alignment off (V1 and Nova, 2 to 8 annotation
// threads), and Readforge + STAR against STAR alone on the same R2 reads.
#include <benchmark/benchmark.h>
#include <htslib/bgzf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "BeadReadSimulator.h"
#include "CellLabelService.h"
#include "KSeq.h"
#include "LibraryRun.h"
#include "ProcessFlags.h"
#include "runAligner.h"

namespace {

namespace fs = std::filesystem;

// The process id in the folder name keeps concurrent runs apart; main removes the folder at the
// end.
const fs::path WORK = fs::temp_directory_path() / ("readforge_bench_" + std::to_string(getpid()));

std::string randomBases(std::mt19937& random, size_t length) {
    std::string bases(length, 'A');
    for (char& c : bases) c = "ACGT"[random() % 4];
    return bases;
}

void writeBgzf(const fs::path& path, const std::string& text) {
    BGZF* file = bgzf_open(path.c_str(), "w");
    const bool written = bgzf_write(file, text.data(), text.size()) >= 0;
    if (bgzf_close(file) != 0 || !written) throw std::runtime_error("cannot write " + path.string());
}

using FilePairs = std::vector<std::pair<std::string, std::string>>;
constexpr size_t LANES = 4;
constexpr unsigned long BGZF_THREADS = 4;  // compression of the annotated output

// Simulated read pairs of an edition in four plain-text lanes (cached per edition): R1 the bead read,
// R2 random 75 bases. Several lanes let several reader threads work, as in real runs.
FilePairs simulatedInput(const std::string& edition, size_t& pairs) {
    // The cache is keyed by edition, so all three thread counts of one edition share one set of
    // files. The pair count is cached as well, because callers need it on a cache hit too.
    static std::map<std::string, std::pair<size_t, FilePairs>> cache;
    if (auto found = cache.find(edition); found != cache.end()) {
        pairs = found->second.first;
        return found->second.second;
    }
    simulate::CohortOptions options;
    options.edition = edition;
    options.cells = 4000;
    options.minReadsPerCell = 100;
    options.maxReadsPerCell = 200;
    options.seed = 1;
    std::mt19937 random(2);
    std::vector<std::string> r1(LANES), r2(LANES);
    const auto reads = simulate::simulateCohort(options);
    // Read i goes to lane i % 4; its R2 is 75 random bases with constant quality 'I'.
    for (size_t i = 0; i < reads.size(); ++i) {
        const auto& read = reads[i];
        r1[i % LANES] += "@" + read.name + " 1:N\n" + read.r1 + "\n+\n" + read.r1Quality + "\n";
        r2[i % LANES] += "@" + read.name + " 2:N\n" + randomBases(random, 75) + "\n+\n" + std::string(75, 'I') + "\n";
    }
    fs::create_directories(WORK);
    FilePairs files;
    for (size_t lane = 0; lane < LANES; ++lane) {
        // Files are named by edition, lane and mate, for example V1_L2_R1.fastq.
        const fs::path r1Path = WORK / (edition + "_L" + std::to_string(lane) + "_R1.fastq");
        const fs::path r2Path = WORK / (edition + "_L" + std::to_string(lane) + "_R2.fastq");
        std::ofstream(r1Path) << r1[lane];
        std::ofstream(r2Path) << r2[lane];
        files.emplace_back(r1Path.string(), r2Path.string());
    }
    cache[edition] = {reads.size(), files};
    pairs = reads.size();
    return files;
}

ReadforgeConfiguration annotationOnly(unsigned long threads) {
    ReadforgeConfiguration config;
    config.performAlignment = false;
    config.r2LengthMin = 40;
    config.qualityScoreMin = 20;
    config.r1SNFMax = 0.55;
    config.r2SNFMax = 0.80;
    config.minimumOverlap = 25;
    // At least 8 threads in total, and at least two more than the annotation threads: 2 or 4
    // annotation threads give 8, and 8 give 10.
    config.threads = std::max(threads + 2, 8UL);
    config.seed = 1;
    return config;
}

// Read pairs per second per annotation thread, alignment off, BGZF output.
void BM_Annotation(benchmark::State& state, const std::string& edition) {
    const unsigned long threads = static_cast<unsigned long>(state.range(0));
    size_t pairs = 0;
    const FilePairs files = simulatedInput(edition, pairs);
    ReadforgeConfiguration config = annotationOnly(threads);
    AnnotatorService annotator(edition, AssayType::WTA, "Reverse", config.threads);
    const fs::path previous = fs::current_path();
    // Work runs inside WORK, so anything processLibrary writes relative to the current directory
    // lands there; the previous directory is restored after the loop.
    fs::current_path(WORK);
    for (auto _ : state) {
        ReadQualityMetrics metrics;
        // processLibrary takes the pairs by non-const reference, so each iteration passes a fresh
        // copy.
        FilePairs filePairs = files;
        const auto outcome =
            processLibrary(annotator, "bench", filePairs, config, metrics, 0, 0, threads, LANES, BGZF_THREADS, "");
        if (outcome != LibraryOutcome::Completed) state.SkipWithError("library run failed");
    }
    fs::current_path(previous);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs));
    // kIsRate divides by elapsed time. For example, 600,000 pairs, one iteration and 4 threads
    // over 2 s give 75,000 pairs per second per thread.
    state.counters["pairs_per_s_per_thread"] = benchmark::Counter(
        static_cast<double>(pairs) * static_cast<double>(state.iterations()) / static_cast<double>(threads),
        benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Annotation, V1, std::string("V1"))
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Annotation, Nova, std::string("Nova"))
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Forks and execs words in directory, with stdout sent to log and stderr to log.err. Exit 126
// means chdir failed, 127 means exec failed, and 128 means the child did not exit normally.
int run(const std::vector<std::string>& words, const fs::path& directory, const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        FILE* out = freopen(log.c_str(), "w", stdout);
        FILE* err = freopen((log + ".err").c_str(), "w", stderr);
        (void)out;
        (void)err;
        std::vector<char*> argv;
        // execvp needs non-const char pointers, so the words are copied before their buffers are
        // passed.
        std::vector<std::string> copies = words;
        for (auto& word : copies) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string programPath(const std::string& name) {
    const char* bin = std::getenv("PROJECT_BIN_DIR");
    // PROJECT_BIN_DIR takes priority; otherwise the program is looked up beside the running
    // executable, found through /proc/self/exe.
    return (bin != nullptr ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path()) / name;
}

// A few-megabase genome with its STAR index and the bead reads whose R2 come from it (built once).
struct AlignmentFixture {
    fs::path folder = WORK / "align";
    std::string r1, r2, plainR2;
    bool ready = false;

    // Any failing step returns early with ready still false, and both alignment benchmarks then
    // skip with an error.
    AlignmentFixture() {
        fs::create_directories(folder / "idx");
        if (run({programPath("simulate-genome"), "--out", folder, "--seed", "3", "--contigs", "1500000,1000000,500000",
                 "--mito", "0", "--genes-per-contig", "40", "--reads-per-transcript", "400", "--read-length", "75"},
                folder, "genome.log") != 0) {
            return;
        }
        // The small --genomeSAindexNbases of 10 fits the three-megabase genome.
        if (run({"STAR", "--runMode", "genomeGenerate", "--genomeDir", folder / "idx", "--genomeFastaFiles",
                 folder / "genome.fa", "--genomeSAindexNbases", "10", "--runThreadN", "8", "--outFileNamePrefix",
                 folder / "index_"},
                folder, "index.log") != 0) {
            return;
        }
        std::vector<std::string> genomeReads;
        {
            BGZF* file = bgzf_open((folder / "reads.fastq").c_str(), "r");
            klibpp::KStream stream(file, bgzf_read);
            klibpp::KSeq record;
            while (stream >> record) genomeReads.push_back(record.seq);
            bgzf_close(file);
        }
        simulate::CohortOptions options;
        options.cells = 2000;
        options.minReadsPerCell = 100;
        options.maxReadsPerCell = 200;
        std::string r1Text, r2Text;
        size_t i = 0;
        for (const auto& read : simulate::simulateCohort(options)) {
            // Genome reads are reused in turn as R2 mates, so a cohort with more pairs than genome
            // reads wraps back to the first.
            const std::string& mate = genomeReads[i++ % genomeReads.size()];
            r1Text += "@" + read.name + "\n" + read.r1 + "\n+\n" + read.r1Quality + "\n";
            r2Text += "@" + read.name + "\n" + mate + "\n+\n" + std::string(mate.size(), 'I') + "\n";
        }
        r1 = folder / "A_R1.fastq.gz";
        r2 = folder / "A_R2.fastq.gz";
        plainR2 = folder / "plain_R2.fastq";
        writeBgzf(r1, r1Text);
        writeBgzf(r2, r2Text);
        // An uncompressed copy of R2 is kept for the STAR-alone run.
        std::ofstream(plainR2) << r2Text;
        ready = true;
    }
};

AlignmentFixture& alignmentFixture() {
    static AlignmentFixture fixture;
    return fixture;
}

// Readforge with alignment on (genome load, annotation, STAR through the pipe, BAM).
void BM_ReadforgeWithStar(benchmark::State& state) {
    AlignmentFixture& fixture = alignmentFixture();
    // The fixture is built on the first call and shared by both alignment benchmarks.
    if (!fixture.ready) return state.SkipWithError("could not build the genome and index");
    for (auto _ : state) {
        if (run({programPath("Readforge"), "--r1-fastqs", fixture.r1, "--r2-fastqs", fixture.r2, "--library", "A",
                 "--index", fixture.folder / "idx", "--threads", "8", "--seed", "1", "--run-name", "B",
                 "--alignment-compression-threads", "6+1", "--reader-annotation-threads", "1+2"},
                fixture.folder, "readforge.log") != 0) {
            state.SkipWithError("Readforge failed");
        }
    }
}

// STAR alone on the same R2 reads from a plain FASTQ, same options and threads, into samtools.
void BM_StarAlone(benchmark::State& state) {
    AlignmentFixture& fixture = alignmentFixture();
    if (!fixture.ready) return state.SkipWithError("could not build the genome and index");
    AlignerCommandSettings settings;
    settings.r2File = fixture.plainR2;
    settings.alignmentIndexDir = (fixture.folder / "idx").string();
    settings.outputPrefix = "alone_";
    settings.threads = 6;
    settings.outputCompressionThreads = 1;
    std::vector<std::string> starLine = starCommandLine(settings);
    starLine.resize(starLine.size() - 2);  // STAR alone loads its own genome instead of the shared one
    std::string star;
    for (const auto& word : starLine) star += word + " ";
    // The three commands form one shell pipeline; pipefail makes the run return nonzero if any
    // stage fails, not only the last.
    star += "|";
    for (const auto& word : bamCompressorCommandLine(settings)) star += " " + word;
    star += " |";
    for (const auto& word : alignmentFileWriterCommandLine(settings)) star += " " + word;
    for (auto _ : state) {
        if (run({"bash", "-o", "pipefail", "-c", star}, fixture.folder, "alone.log") != 0) {
            state.SkipWithError("STAR failed");
        }
    }
}

BENCHMARK(BM_ReadforgeWithStar)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StarAlone)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Only warnings and above are logged, so log output stays out of the timed runs.
    gLogger.level = Logger::WARNING;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    // The error_code overload keeps a cleanup failure from throwing at exit.
    fs::remove_all(WORK, error);
    return 0;
}
