// Genemeter's throughput on a simulated BAM of a few million records, with 1, 4 and 8 threads,
// against `samtools view -@ 8 -b -o /dev/null` of the same BAM (decode plus re-encode of every
// record, the floor for a program that rewrites every record).
//
// Run: genemeter_bench [--records N] (default 2000000) plus the usual benchmark flags;
// genemeter_bench --write-inputs FOLDER only writes the BAM, GTF and JSON inputs there (for profiling).

#include <benchmark/benchmark.h>
#include <htslib/sam.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimRandom.h"
#include "SimulateGenome.h"
#include "TestSupport.h"

namespace {

// Replaced by --records in main before any benchmark runs.
uint64_t gRecords = 2000000;
// Created lazily by setUp and reset at the end of main, which removes the folder and its inputs.
std::unique_ptr<testsupport::TempDir> gDir;
std::string gBam;
std::string gGtf;
// samtools is timed only once, in setUp, and all three thread counts are compared against that
// time.
double gSamtoolsSeconds = 0.0;
// These are SAM FLAG values: 0 marks a primary alignment and 256, which is 0x100, a secondary one.
const std::string PRIMARY = "0";
const std::string SECONDARY = "256";

// Records over the simulated genes: 80% on exons (half of them spliced), the rest intronic or
// intergenic; one read in ten has two alignments.
void writeSimulatedBam(const simulate::GenomeTruth& genome, const std::string& path, uint64_t records) {
    simulate::SimRandom random(17);
    std::string headerText = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const auto& contig : genome.contigs) {
        headerText += "@SQ\tSN:" + contig.name + "\tLN:" + std::to_string(contig.sequence.size()) + "\n";
    }
    sam_hdr_t* header = sam_hdr_parse(headerText.size(), headerText.c_str());
    htsFile* out = hts_open(path.c_str(), "wb");
    hts_set_threads(out, 8);
    if (sam_hdr_write(out, header) != 0) std::abort();
    bam1_t* record = bam_init1();
    std::string line;
    kstring_t text = {0, 0, nullptr};
    const std::string quality(75, 'I');
    uint64_t written = 0;
    uint64_t read = 0;
    while (written < records) {
        // The gene is drawn uniformly, and the exon is drawn from that gene's first transcript.
        const auto& gene = genome.genes[random.between(0, genome.genes.size() - 1)];
        const auto& transcript = gene.transcripts.front();
        const auto& exon = transcript.exons[random.between(0, transcript.exons.size() - 1)];
        uint64_t position = exon.start;
        // Values above 0.9 (10%) become intergenic and values from 0.8 to 0.9 (10%) intronic,
        // which leaves 80% on exon starts.
        const double kind = random.unit();
        if (kind > 0.9)
            position = gene.span.end + 200;  // intergenic
        else if (kind > 0.8)
            position = exon.end + 30;  // intronic
        const std::string contigName = gene.contig;
        const uint64_t contigLength = genome.contig(contigName).sequence.size();
        // This keeps position plus 200 inside the contig: on a 300,000-base contig, position
        // 299,900 is moved to 150,000.
        if (position + 200 >= contigLength) position = contigLength / 2;
        // Both CIGARs consume 75 query bases, matching the 75-base sequence and quality; the
        // spliced one also skips 120 reference bases.
        const std::string cigar = random.chance(0.4) ? "40M120N35M" : "75M";
        // One read in ten gets a second record, placed 500 bases further on and flagged 256; NH
        // carries the alignment count.
        const int alignments = random.chance(0.1) ? 2 : 1;
        std::string name = "r";
        name += std::to_string(read++) + ";" + std::to_string(random.between(1, 5000)) + ";" + random.bases(8);
        const std::string sequence = random.bases(75);
        // The records check inside the loop makes the total exactly `records`, even when that cuts
        // between a read's two alignments.
        for (int k = 0; k < alignments && written < records; ++k, ++written) {
            const std::string flag = k == 0 ? PRIMARY : SECONDARY;
            line = name;
            line += "\t" + flag + "\t" + contigName + "\t" + std::to_string(position + k * 500) + "\t255\t" + cigar +
                    "\t*\t0\t0\t" + sequence + "\t" + quality + "\tNH:i:" + std::to_string(alignments);
            // Resetting the length reuses the same kstring buffer for every line; it is freed once
            // after the loop.
            text.l = 0;
            kputsn(line.c_str(), line.size(), &text);
            if (sam_parse1(&text, header, record) < 0 || sam_write1(out, header, record) < 0) std::abort();
        }
    }
    free(text.s);
    bam_destroy1(record);
    sam_hdr_destroy(header);
    if (hts_close(out) != 0) std::abort();
}

double secondsOf(const std::vector<std::string>& command, const std::string& folder) {
    const auto start = std::chrono::steady_clock::now();
    // runProgram writes the command's streams under folder/command, and on failure the .err file
    // is printed before aborting.
    const int status = testsupport::runProgram(command, folder, folder + "/command");
    const auto stop = std::chrono::steady_clock::now();
    if (status != 0) {
        std::fprintf(stderr, "command failed: %s\n%s", command.front().c_str(),
                     testsupport::readFile(folder + "/command.err").c_str());
        std::abort();
    }
    return std::chrono::duration<double>(stop - start).count();
}

void writeInputs(const std::filesystem::path& folder) {
    simulate::GenomeSpec spec;
    spec.contigLengths = {400000, 300000, 300000};
    spec.genesPerContig = 30;
    simulate::GenomeTruth genome;
    const simulate::GenomeFiles files = simulate::writeSimulatedGenome(spec, folder / "reference", genome);
    gGtf = files.gtf.string();
    gBam = (folder / "bench_LibB_Aligned.out.bam").string();
    writeSimulatedBam(genome, gBam, gRecords);
    testsupport::writeFile((folder / "metadata.json").string(),
                           "{\"Run_Base_Name\": \"bench\", \"Output_Header\": []}");
    const std::string quality =
        "{\"Total number of reads\": 1, \"Overlapping reads\": 0, \"Short reads\": 0, \"Low quality score per base "
        "reads\": 0, \"High single nucleotide frequency reads\": 0, \"Number of reads after quality filtering\": 1, "
        "\"Percentage of Q30 bases in filtered R2 reads\": 90.0}";
    // Both library LibB, matching the BAM name, and Combined_stats get the same one-read quality
    // record.
    testsupport::writeFile((folder / "quality.json").string(), "{\"Read Quality Metrics\": {\"LibB\": " + quality +
                                                                   ", \"Combined_stats\": " + quality + "}}");
}

void setUp() {
    // The guard lets the 1-, 4- and 8-thread runs share one set of inputs and one samtools timing.
    if (gDir) return;
    gDir = std::make_unique<testsupport::TempDir>();
    writeInputs(gDir->path());
    gSamtoolsSeconds = secondsOf({"samtools", "view", "-@", "8", "-b", "-o", "/dev/null", gBam}, gDir->path().string());
}

void BM_Genemeter(benchmark::State& state) {
    setUp();
    const std::string threads = std::to_string(state.range(0));
    double seconds = 0.0;
    for (auto _ : state) {
        // Each iteration gets a fresh folder for Genemeter's output, removed when the iteration
        // ends.
        testsupport::TempDir work;
        seconds =
            secondsOf({testsupport::binDir() + "/Genemeter", "--run-metadata", gDir->file("metadata.json"), "--r2-bam",
                       gBam, "--assay", "WTA", "--gtf", gGtf, "--transcript-length", "unused", "--quality-metrics",
                       gDir->file("quality.json"), "--threads", threads, "--message-level", "WARNING"},
                      work.path().string());
        // With manual time, only the child's wall time counts, not the folder setup around it.
        state.SetIterationTime(seconds);
    }
    // This uses the last iteration's time, which with Iterations(1) is the single run.
    state.counters["records_per_second"] = static_cast<double>(gRecords) / seconds;
    state.counters["samtools_seconds"] = gSamtoolsSeconds;
    // A Genemeter run of 20 s against 10 s for samtools gives a ratio of 2.0.
    state.counters["ratio_to_samtools"] = seconds / gSamtoolsSeconds;
}

}  // namespace

BENCHMARK(BM_Genemeter)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    std::vector<char*> rest;
    // Our own flags and their values are removed, and everything else, argv[0] included, is passed
    // to benchmark::Initialize.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--records") == 0 && i + 1 < argc) {
            gRecords = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--write-inputs") == 0 && i + 1 < argc) {
            const std::filesystem::path folder = argv[++i];
            std::filesystem::create_directories(folder);
            writeInputs(folder);
            // --write-inputs only writes the files into the given folder and exits without running
            // any benchmark.
            return 0;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Prepending the binary folder to PATH lets samtools be looked up there first; Genemeter
    // itself is called by full path.
    setenv("PATH", (testsupport::binDir() + ":" + path).c_str(), 1);
    benchmark::RunSpecifiedBenchmarks();
    gDir.reset();
    return 0;
}
