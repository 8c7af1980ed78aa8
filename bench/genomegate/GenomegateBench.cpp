// genomegate on a targeted panel of about three megabases (wall time; "tree_peak_rss_MB" is the peak
// of genomegate and its children, which STAR dominates) against
// `STAR --runMode genomeGenerate` on the same combined FASTA and GTF with the same flags
// ("vs_star" is our time over STAR's); the archive road (listing, checks, extraction, GTF update)
// against `tar -xf` through pigz of the same archive ("vs_tar").

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/BenchSupport.h"
#include "SimRandom.h"
#include "SimulateReference.h"
#include "genomegate/Genomegate.h"

namespace {

namespace fs = std::filesystem;

BenchScratch& scratch() {
    static BenchScratch folder("genomegatebench");
    return folder;
}

// Runs argv quietly in `dir`, made afresh.
ChildRun run_in_fresh_folder(const std::vector<std::string>& argv, const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    return run_child(argv, dir, true);
}

void BM_PanelAgainstStar(benchmark::State& state) {
    const fs::path panel = scratch().path / "panel.fa";
    simulate::SimRandom random(3);
    std::vector<simulate::PanelRecord> records;
    for (int i = 0; i < 10'000; ++i)
        records.push_back({"GENE" + std::to_string(i / 4) + "|amplicon_" + std::to_string(i % 4), random.bases(300)});
    simulate::writePanelFasta(records, panel);
    ChildRun ours, star;
    for (auto _ : state) {
        ours = run_in_fresh_folder({GENOMEGATE_PROGRAM, "--assay", "Targeted", "--targeted-reference", panel.string()},
                         scratch().path / "ours");
        // STAR alone on the files genomegate built, with the flags it gave.
        const fs::path ref = scratch().path / "ours" / genomegate::REFERENCE_ARCHIVE_TOP_LEVEL_DIR;
        fs::copy(ref / "combined_panel.fa", scratch().path / "combined_panel.fa", fs::copy_options::overwrite_existing);
        fs::copy(ref / "combined_panel.gtf", scratch().path / "combined_panel.gtf",
                 fs::copy_options::overwrite_existing);
        fs::create_directories(scratch().path / "star" / "idx");
        std::size_t bases = 0;
        for (const auto& record : genomegate::read_fasta((scratch().path / "combined_panel.fa").string()))
            bases += record.seq.size();
        const fs::path dir = scratch().path / "star";
        star = run_in_fresh_folder(
            {"bash", "-c",
             "mkdir idx && STAR --runMode genomeGenerate --runThreadN " +
                 std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " --genomeDir idx --genomeFastaFiles " +
                 (scratch().path / "combined_panel.fa").string() + " --sjdbGTFfile " +
                 (scratch().path / "combined_panel.gtf").string() + " --sjdbOverhang 100 --genomeSAindexNbases " +
                 std::to_string(genomegate::star_sa_index_bases(static_cast<long long>(bases)))},
            dir);
        state.SetIterationTime(ours.seconds);
    }
    state.counters["star_s"] = star.seconds;
    state.counters["vs_star"] = ours.seconds / star.seconds;
    state.counters["tree_peak_rss_MB"] = ours.peak_rss_mb;
    state.counters["star_peak_rss_MB"] = star.peak_rss_mb;
}
BENCHMARK(BM_PanelAgainstStar)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ArchiveRoadAgainstTar(benchmark::State& state) {
    simulate::ReferenceArchiveSpec spec;
    spec.topFolder = genomegate::REFERENCE_ARCHIVE_TOP_LEVEL_DIR;
    spec.genome.contigLengths = {2'000'000, 1'500'000, 1'000'000};
    spec.genome.genesPerContig = 40;
    const auto archive = simulate::buildReferenceArchive(spec, scratch().path / "archive");
    ChildRun ours, tar;
    for (auto _ : state) {
        tar = run_in_fresh_folder({"tar", "-xf", archive.archive.string(), "--use-compress-program", "pigz"},
                        scratch().path / "tar");
        ours = run_in_fresh_folder({GENOMEGATE_PROGRAM, "--assay", "WTA,ATAC", "--reference-archive", archive.archive.string(),
                          "--sample-tags-version", "hs"},
                         scratch().path / "road");
        state.SetIterationTime(ours.seconds);
    }
    state.counters["tar_s"] = tar.seconds;
    state.counters["vs_tar"] = ours.seconds / tar.seconds;
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive.archive)) / 1e6;
    state.counters["tree_peak_rss_MB"] = ours.peak_rss_mb;
}
BENCHMARK(BM_ArchiveRoadAgainstTar)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
