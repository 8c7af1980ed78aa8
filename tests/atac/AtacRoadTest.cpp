/*
 * Runs the whole ATAC path on a simulated library and checks each stage's output against the
 * simulation's truth. The stages must run in this order because each one reads what the previous
 * one leaves: the index under ref, the L1 read pair, L1.sort.bam with its metrics, the fragment
 * table, and the fragment-ends file that peak calling reads. The helpers parse the peak file into
 * intervals, test overlap, and read one value from the metrics file.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "AtacTestSupport.h"
#include "SimulateAtac.h"
#include "cutsitemaker/Cutsitemaker.h"
#include "fragmap/Fragmap.h"
#include "summitscan/Summitscan.h"

namespace {

struct Interval {
    std::string contig;
    long start;
    long end;
};

std::vector<Interval> intervals(const std::string& text) {
    std::vector<Interval> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Interval i;
        fields >> i.contig >> i.start >> i.end;
        out.push_back(i);
    }
    return out;
}

bool overlaps(const Interval& a, const Interval& b) {
    // Half-open overlap on the same contig: [100,200) and [200,300) share no base and do not
    // overlap, while [100,201) and [200,300) do.
    return a.contig == b.contig && a.start < b.end && b.start < a.end;
}

long metric(const std::string& metrics, const std::string& name) {
    // Finds the first occurrence of the name followed by a tab and parses the number after it.
    // std::stol skips leading blanks and stops at the newline, so "Reads_Nuclear_Fragments\t42\n"
    // gives 42; an absent name gives -1.
    const std::size_t at = metrics.find(name + "\t");
    return at == std::string::npos ? -1 : std::stol(metrics.substr(at + name.size() + 1));
}

}  // namespace

// Generated library -> index -> alignment and mate fixing -> sorting and metrics -> fragments ->
// fragment, cut-site and end files -> peaks, with the real aligner, samtools, chromastat and macs2.
TEST(AtacRoad, FromReadPairsToPeaksMatchesTheTruth) {
    ScratchDirectory scratch;
    BuiltProgramsOnPath built;
    const simulate::AtacTruth truth = simulate::simulateAtac(simulate::AtacSpec{});
    std::filesystem::create_directories("ref/bwa-mem2_index");
    simulate::writeAtacFasta(truth, "ref/bwa-mem2_index/genome.fa");
    support::shell::shell_command_log_stderr(
        std::vector<std::string>{"bwa-mem2", "index", "ref/bwa-mem2_index/genome.fa"});
    simulate::writeAtacFastqPair(truth, ".", "L1");

    fragmap::run_bwa_mem2("ref", 2, "L1");
    EXPECT_FALSE(fileExists("L1_R1.annotated.fastq.gz"));
    EXPECT_FALSE(fileExists("L1_R2.annotated.fastq.gz"));
    fragmap::sort_and_generate_metrics(2, truth.mitoContig(), "L1");
    EXPECT_FALSE(fileExists("L1.fixmate.bam"));
    ASSERT_TRUE(fileExists("L1.sort.bam.bai"));

    // The pattern matches every contig name except exactly chrM or MT, in any letter case, so the
    // mitochondrial pairs stay out of the table.
    cutsitemaker::generate_fragments_tsv("R1.fragments.tsv", "L1.sort.bam", "(?i)^(?!(?:chrM|MT)$)", 2);
    const std::string table = readWholeFile("R1.fragments.tsv");
    EXPECT_EQ(table, truth.expectedTable());
    long pairs = 0;
    {
        std::istringstream in(table);
        std::string contig, cell;
        long start, end, count;
        while (in >> contig >> start >> end >> cell >> count) pairs += count;
    }
    EXPECT_EQ(pairs, static_cast<long>(truth.includedPairs()));
    // The summed counts must equal both the simulated pair total and chromastat's nuclear fragment
    // count, so the table and the metrics agree on what was kept.
    EXPECT_EQ(pairs, metric(readWholeFile("L1.alignment.metrics.txt"), "Reads_Nuclear_Fragments"));

    cutsitemaker::post_process_fragments_tsv("R1.fragments.tsv", "R1", 2);
    EXPECT_EQ(gunzipText("R1_ATAC_Fragments.bed.gz"), truth.expectedTable());

    summitscan::ContigSizes sizes;
    long nuclear = 0;
    // The genome size handed to the peak caller counts only the non-mitochondrial contigs.
    for (std::size_t i = 0; i < truth.contigs.size(); ++i) {
        sizes.emplace_back(truth.contigs[i].name, truth.lengths[i]);
        if (truth.contigs[i].name != truth.mitoContig()) nuclear += truth.lengths[i];
    }
    summitscan::call_peaks("R1", "R1_ATAC_Fragment_Ends.bed.gz", sizes, 2, std::to_string(nuclear));
    const std::vector<Interval> peaks = intervals(gunzipText("R1_ATAC_Peaks.bed.gz"));
    ASSERT_FALSE(peaks.empty());
    std::vector<Interval> regions;
    for (const auto& r : truth.regions) regions.push_back({truth.contigs[r.contig].name, r.start, r.end});
    std::size_t regionsHit = 0, peaksOnRegions = 0;
    for (const Interval& r : regions)
        regionsHit += std::any_of(peaks.begin(), peaks.end(), [&](const Interval& p) { return overlaps(p, r); });
    for (const Interval& p : peaks) {
        peaksOnRegions +=
            std::any_of(regions.begin(), regions.end(), [&](const Interval& r) { return overlaps(p, r); });
        const auto size = std::find_if(sizes.begin(), sizes.end(), [&](const auto& s) { return s.first == p.contig; });
        ASSERT_NE(size, sizes.end()) << p.contig;
        EXPECT_GE(p.start, 0);
        EXPECT_LE(p.end, size->second) << p.contig;
    }
    // At most one true region may lack a peak, and at least nine tenths of the peaks must lie on a
    // region; the integer form avoids division, so 20 peaks need 18 on regions.
    EXPECT_GE(regionsHit, regions.size() - 1);
    EXPECT_GE(10 * peaksOnRegions, 9 * peaks.size());
}
