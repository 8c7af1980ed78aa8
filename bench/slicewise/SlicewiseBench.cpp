// split_csv on a sorted headerless table of about a gigabyte (eighteen million rows keyed by the third
// field) into 64 MB chunks, against `cp` of the same file ("vs_cp") and `cat > /dev/null`
// ("vs_cat"); "rss_growth_MB" is how much the peak resident memory rose during the split.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../common/BenchSupport.h"
#include "slicewise/Slicewise.h"

namespace {

namespace fs = std::filesystem;

// Runs the command through the shell and returns its wall time on the steady clock, so the time
// includes starting the shell. A nonzero exit status throws, which stops the benchmark instead of
// reporting a ratio against a failed cp or cat.
double seconds_of(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error(command + " failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MB. It is a high-water mark for
// the whole process, so a later reading minus an earlier one shows only how far the peak rose,
// never a fall.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Writes 20,000 genes × 900 rows = 18,000,000 lines. The third field "GENE%05d" is zero-padded, so
// text order equals gene order and the file comes out sorted by that field. The fourth field is
// "AB|pAbO" only when gene % 7 == 0 and is empty otherwise.
void write_table(const fs::path& path) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write " + path.string());
    std::uint64_t x = 7;
    char line[160];
    for (int gene = 0; gene < 20'000; ++gene) {
        for (int row = 0; row < 900; ++row) {
            // Fixed seed 7 and a fixed step, so every run writes the same table.
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            // x >> 44 keeps 20 bits (at most 1,048,575) and x >> 54 keeps 10 bits (at most 1023),
            // so the first and last fields stay short.
            const int n = std::snprintf(line, sizeof(line), "%llu,ACGTTGCA%08llu,GENE%05d,%s,CTTGCAGTACGTAAGT,%llu\n",
                                        static_cast<unsigned long long>(x >> 44),
                                        static_cast<unsigned long long>((x >> 20) % 100000000ULL), gene,
                                        gene % 7 ? "" : "AB|pAbO", static_cast<unsigned long long>(x >> 54));
            std::fwrite(line, 1, static_cast<std::size_t>(n), out);
        }
    }
    std::fclose(out);
}

// Writes the table once outside the timed loop, then times cp, cat and the split on it.
void BM_SplitCsvAgainstCopy(benchmark::State& state) {
    BenchScratch scratch("slicewisebench");
    const fs::path table = scratch.path / "table.csv";
    write_table(table);
    // These are read after the loop, so they hold the values of the last, and here only,
    // iteration.
    double copy = 0, cat = 0, split = 0, growth = 0;
    std::size_t chunks = 0;
    for (auto _ : state) {
        copy = seconds_of("cp " + table.string() + " " + (scratch.path / "copy.csv").string());
        // Deletes the copy at once so it does not sit next to the table and the chunks.
        fs::remove(scratch.path / "copy.csv");
        cat = seconds_of("cat " + table.string() + " > /dev/null");
        const double before = peak_rss_mb();
        const auto start = std::chrono::steady_clock::now();
        // 64ULL << 20 is 67,108,864 bytes, the 64 MB chunk size; the size of the returned
        // container is reported as the chunk count.
        chunks = slicewise::split_csv(table.string(), 2, 64ULL << 20, (scratch.path / "chunk").string()).size();
        split = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        growth = peak_rss_mb() - before;
        // Only the split's time is reported as iteration time; cp and cat appear only as counters.
        state.SetIterationTime(split);
    }
    // Table size uses decimal MB (1e6), while the RSS counters use 1024-based units from
    // peak_rss_mb.
    state.counters["table_MB"] = static_cast<double>(fs::file_size(table)) / 1e6;
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["cp_s"] = copy;
    state.counters["cat_s"] = cat;
    // Values above 1 mean the split took longer than copying the file.
    state.counters["vs_cp"] = split / copy;
    state.counters["vs_cat"] = split / cat;
    state.counters["rss_growth_MB"] = growth;
}
BENCHMARK(BM_SplitCsvAgainstCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
