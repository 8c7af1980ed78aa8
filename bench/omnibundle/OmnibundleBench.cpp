// Omnibundle on a generated molecules-per-cell archive (10,000 cells x 30,000 genes, 5 % filled:
// 15 million entries, cell by cell as the counting step writes them) against `zcat` of the same
// matrix member, in interleaved rounds (zcat, Omnibundle, zcat, ...; OMNIBUNDLE_BENCH_ROUNDS, 5 by
// default). "vs_zcat_min" and "vs_zcat_median" are our wall times over zcat's, minimum over minimum
// and median over median; "cpu_s" and "zcat_cpu_s" the median CPU times of all threads;
// "peak_rss_MB" the command's peak resident memory and "csr_MB" the bytes of the matrix it holds
// (values and column indices). With OMNIBUNDLE_BENCH_DIR set, the inputs are made in that folder
// and kept there (for a profiler or a by-hand run).
// The matrix read and the container write are also timed apart, in this process, and a generated
// run with all five modalities is timed once; with OMNIBUNDLE_BENCH_DIR set, its inputs stay in
// "five" there, with the command line after the program name in five/arguments.txt (one word a
// line), for comparing the containers of two builds.
// compare_containers.py beside this file compares two containers' content (groups, datasets,
// types, values, attributes), for a change that must keep the container as it was.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/BenchSupport.h"
#include "SimRandom.h"
#include "SimulateContainer.h"
#include "omnibundle/H5Container.h"
#include "omnibundle/Mex.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kCells = 10000;
constexpr std::uint32_t kGenes = 30000;
constexpr double kFill = 0.05;

BenchScratch& scratch() {
    static BenchScratch folder("omnibundlebench");
    return folder;
}

// Where the inputs are made: OMNIBUNDLE_BENCH_DIR when set (and kept), else the scratch folder.
fs::path input_dir() {
    const char* kept = std::getenv("OMNIBUNDLE_BENCH_DIR");
    if (!kept || !*kept) return scratch().path;
    fs::create_directories(kept);
    return kept;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Inputs {
    fs::path archive, matrix_gz, metadata;
    std::uint64_t entries = 0;
};

// The archive and, beside it, its matrix member as a plain .gz file for zcat.
const Inputs& inputs() {
    static const Inputs made = [] {
        Inputs in;
        const fs::path dir = input_dir();
        const fs::path text = dir / "matrix.mtx";
        simulate::SimRandom random(17);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
        {
            std::string body;
            for (std::uint32_t cell = 1; cell <= kCells; ++cell)
                for (std::uint32_t gene = 1; gene <= kGenes; ++gene)
                    if (random.chance(kFill)) {
                        body += std::to_string(gene) + ' ' + std::to_string(cell) + ' ' +
                                std::to_string(random.between(1, 200)) + '\n';
                        ++in.entries;
                    }
            std::ofstream out(text);
            out << "%%MatrixMarket matrix coordinate integer general\n"
                << kGenes << ' ' << kCells << ' ' << in.entries << '\n'
                << body;
        }
        run_child({"pigz", "-6", "-f", text.string()}, dir);
        in.matrix_gz = dir / "matrix.mtx.gz";
        std::ifstream gz(in.matrix_gz, std::ios::binary);
        const std::string matrix((std::istreambuf_iterator<char>(gz)), std::istreambuf_iterator<char>());
        std::string barcodes, features;
        for (std::uint32_t c = 0; c < kCells; ++c) barcodes += "cell" + std::to_string(c) + "\n";
        for (std::uint32_t g = 0; g < kGenes; ++g)
            features += "ID" + std::to_string(g) + "\tGene" + std::to_string(g) + "\tGene Expression\n";
        in.archive = dir / "Bench_Mendix_MolsPerCell_MEX.zip";
        simulate::writeZipMembers(in.archive, {{"matrix.mtx.gz", matrix},
                                               {"barcodes.tsv.gz", simulate::gzipText(barcodes)},
                                               {"features.tsv.gz", simulate::gzipText(features)}});
        in.metadata = dir / "run_metadata.json";
        std::ofstream(in.metadata) << R"({"Run_Base_Name": "Bench", "Reference_Archive": null, )"
                                      R"("Epitag_Reference": null, "Supplemental_Reference": null, )"
                                      R"("Targeted_Reference": null})";
        return in;
    }();
    return made;
}

void BM_OmnibundleCommand(benchmark::State& state) {
    const Inputs& in = inputs();
    const fs::path work = scratch().path / "work";
    fs::create_directories(work);
    const char* rounds_text = std::getenv("OMNIBUNDLE_BENCH_ROUNDS");
    const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 5);
    std::vector<double> zcat_s, zcat_cpu, ours_s, ours_cpu;
    double peak_rss = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const ChildRun zcat = run_child({"zcat", in.matrix_gz.string()}, work);
            const ChildRun run = run_child(
                {OMNIBUNDLE_PROGRAM, "--data-tables", in.archive.string(), "--run-metadata", in.metadata.string()},
                work, true);
            zcat_s.push_back(zcat.seconds);
            zcat_cpu.push_back(zcat.cpu_seconds);
            ours_s.push_back(run.seconds);
            ours_cpu.push_back(run.cpu_seconds);
            peak_rss = std::max(peak_rss, run.peak_rss_mb);
        }
        state.SetIterationTime(median(ours_s));
    }
    const double zcat_min = *std::min_element(zcat_s.begin(), zcat_s.end());
    const double ours_min = *std::min_element(ours_s.begin(), ours_s.end());
    state.counters["rounds"] = rounds;
    state.counters["zcat_min_s"] = zcat_min;
    state.counters["zcat_median_s"] = median(zcat_s);
    state.counters["min_s"] = ours_min;
    state.counters["median_s"] = median(ours_s);
    state.counters["vs_zcat_min"] = ours_min / zcat_min;
    state.counters["vs_zcat_median"] = median(ours_s) / median(zcat_s);
    state.counters["cpu_s"] = median(ours_cpu);  // all threads
    state.counters["zcat_cpu_s"] = median(zcat_cpu);
    state.counters["peak_rss_MB"] = peak_rss;
    state.counters["csr_MB"] = static_cast<double>(in.entries) * 8 / 1e6;
    state.counters["container_MB"] = static_cast<double>(fs::file_size(work / "Bench.vistapack")) / 1e6;
}
BENCHMARK(BM_OmnibundleCommand)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_FiveModalities(benchmark::State& state) {
    const simulate::ContainerSpec spec{.cells = 1500,
                                       .genes = 1500,
                                       .epitags = 20,
                                       .atacCells = 1500,
                                       .peaks = 3000,
                                       .activityGenes = 800,
                                       .motifs = 100};
    const fs::path dir = input_dir() / "five";
    const simulate::ContainerRun run = simulate::simulateContainerRun(spec, dir);
    std::ofstream arguments(dir / "arguments.txt");
    for (const std::string& word : run.arguments) arguments << word << '\n';
    const fs::path work = scratch().path / "five";
    fs::create_directories(work);
    std::vector<std::string> argv{OMNIBUNDLE_PROGRAM};
    argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
    for (auto _ : state) state.SetIterationTime(run_child(argv, work, true).seconds);
    state.counters["container_MB"] = static_cast<double>(fs::file_size(work / (run.runName + ".vistapack"))) / 1e6;
}
BENCHMARK(BM_FiveModalities)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

omnibundle::Csr& matrix() {
    static omnibundle::Csr m;
    return m;
}

void BM_ReadMatrix(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        const omnibundle::mex::Archive archive(in.archive.string());
        matrix() = omnibundle::mex::read_matrix(archive, "matrix.mtx.gz", omnibundle::mex::ValueKind::UInt32, true);
    }
    state.counters["entries"] = static_cast<double>(matrix().nnz());
}
BENCHMARK(BM_ReadMatrix)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WriteContainer(benchmark::State& state) {
    omnibundle::MuData mdata;
    omnibundle::AnnData rna;
    rna.X = matrix();
    for (std::uint32_t c = 0; c < rna.X.rows; ++c) rna.obs.index.push_back("cell" + std::to_string(c));
    for (std::uint32_t g = 0; g < rna.X.cols; ++g) rna.var.index.push_back("Gene" + std::to_string(g));
    mdata.mod.emplace_back("rna", std::move(rna));
    const fs::path out = scratch().path / "write.vistapack";
    for (auto _ : state) omnibundle::write_h5mu(mdata, out.string());
    state.counters["container_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}
BENCHMARK(BM_WriteContainer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
