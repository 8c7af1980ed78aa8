// simulate-run -> forgedriver (Readvetter, Readforge, STAR) -> Genemeter -> umitally per part -> depthgauge:
// the reads, molecules and cells that come out are those of the simulation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>

#include "ForgedriverTestSupport.h"
#include "SimulateGenome.h"
#include "SimulateRun.h"

namespace {

using fdtest::fields;
using fdtest::lines;
using fdtest::run;

// Expected counts from the simulation's truth tables. The pair key of moleculesPerCellGene is
// compared as-is with the first two columns of the CellBiopSummary rows, and its first half with
// the simulated cell names, so the two maps can be compared directly.
struct Truth {
    std::map<std::string, uint64_t> calledReadsPerGene;
    std::map<std::pair<std::string, std::string>, uint64_t> moleculesPerCellGene;  // molecules with a called read
    std::set<std::string> cells;
};

// Reads the read, molecule and cell truth tables, each tab-separated with one header row. A read
// counts for its gene only when column 13 is "call". A molecule counts for its pair only when
// column 6 is not "0". Repeated cell names collapse in the set.
Truth readTruth(const simulate::RunFiles& files) {
    Truth truth;
    const auto readLines = lines(fdtest::readFile(files.readTruth));
    // Starts at 1 to skip the header row; the two loops below do the same.
    for (size_t i = 1; i < readLines.size(); ++i) {
        const auto f = fields(readLines[i], '\t');
        if (f[13] == "call") ++truth.calledReadsPerGene[f[4]];
    }
    const auto moleculeLines = lines(fdtest::readFile(files.moleculeTruth));
    for (size_t i = 1; i < moleculeLines.size(); ++i) {
        const auto f = fields(moleculeLines[i], '\t');
        if (f[6] != "0") ++truth.moleculesPerCellGene[{f[2], f[3]}];
    }
    const auto cellLines = lines(fdtest::readFile(files.cellTruth));
    for (size_t i = 1; i < cellLines.size(); ++i) truth.cells.insert(fields(cellLines[i], '\t')[0]);
    return truth;
}

// Names of the entries in the working folder that contain `marker` anywhere in the name. They are
// sorted because directory_iterator gives no fixed order, so the parts keep the same order in
// every joined list passed to the tools.
std::vector<std::string> named(const std::string& marker) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().find(marker) != std::string::npos)
            found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// Comma-joins the items with no trailing comma; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// The lines of `ipcs -m` under the keys STAR gives the genome of `index` (the folder's inode) and
// its use counter (the next key).
std::vector<std::string> starGenomeSegments(const std::string& index) {
    // If the index folder cannot be stat'ed, a one-element message list is returned, so the
    // caller's comparison with an empty list fails and shows why.
    struct stat folder {};
    if (stat(index.c_str(), &folder) != 0) return {"cannot read " + index};
    const std::vector<std::string> listing = lines(run({"ipcs", "-m"}, "ipcs").out);
    std::vector<std::string> found;
    // Both keys come from the inode truncated to unsigned; the second key is that value plus one.
    for (const unsigned key : {static_cast<unsigned>(folder.st_ino), static_cast<unsigned>(folder.st_ino) + 1}) {
        char text[16];
        // The key is zero-padded to eight hex digits with a trailing space, so only a line whose
        // whole first column is that key matches; for example, inode 0x1a2b gives "0x00001a2b ".
        // The 16-byte buffer holds these 11 characters and the terminator.
        std::snprintf(text, sizeof(text), "0x%08x ", key);
        for (const std::string& line : listing)
            if (line.rfind(text, 0) == 0) found.push_back(line);
    }
    return found;
}

TEST(ForgedriverWta, ReadsMoleculesAndCellsMatchTheSimulation) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    simulate::RunSpec spec;
    // A fixed seed and a small genome keep the run reproducible and quick: 8 cells, 2500 read
    // pairs, one 60000-base contig with 5 genes.
    spec.seed = 11;
    spec.editions = {"NovaV2"};
    spec.lanesPerLibrary = 2;
    spec.cells = 8;
    spec.readPairs = 2500;
    spec.contigLengths = {60000};
    spec.genesPerContig = 5;
    spec.junkFraction = 0.02;
    const simulate::RunFiles files = simulate::writeSimulatedRun(spec, "sim");
    const Truth truth = readTruth(files);

    std::filesystem::create_directories("ref/star_index");
    // The index is built under ref/star_index, and forgedriver is given only "ref" below, because
    // forgelet_command appends "/star_index" to the index option.
    const auto index = simulate::starIndexCommand({files.fasta, files.gtf}, "ref/star_index", spec.r2Length, 2);
    ASSERT_EQ(run(index, "star_index").status, 0);

    std::vector<std::string> reads;
    // R1 then R2 of each lane, in lane order.
    for (const simulate::LaneFiles& lane : files.lanes) reads.insert(reads.end(), {lane.r1.string(), lane.r2.string()});
    const fdtest::Outcome forgedriver = run({"forgedriver", "--reads", joined(reads), "--assay", "WTA", "--index",
                                             "ref", "--threads", "2", "--run-name", "R"},
                                            "forgedriver");
    ASSERT_EQ(forgedriver.status, 0) << forgedriver.err;
    // Once forgedriver has exited, no shared-memory segment under the genome's keys may remain.
    EXPECT_EQ(starGenomeSegments("ref/star_index"), std::vector<std::string>{}) << "a STAR segment was left";
    EXPECT_TRUE(std::filesystem::exists("R-Readforge-logs.tar.gz"));
    EXPECT_TRUE(named("Log.final.out").empty()) << "log files are archived and removed";
    EXPECT_NE(fdtest::readFile("fastq_read_pairs.json").find("\"beadVersion\": \"NovaV2\""), std::string::npos);
    EXPECT_EQ(fdtest::readFile("use_star_long.json"), "false\n");

    // Minimal run metadata shared by Genemeter and every umitally call; the run name R matches the
    // --run-name given to forgedriver.
    fdtest::writeFile("metadata.json", R"({"Run_Base_Name": "R", "Assay": "WTA", "Output_Header": []})");
    const fdtest::Outcome genemeter =
        run({"Genemeter", "--run-metadata", "metadata.json", "--r2-bam", joined(named("_Aligned.out.bam")), "--assay",
             "WTA", "--gtf", files.gtf.string(), "--transcript-length", "unused.json", "--quality-metrics",
             "ReadQualityMetrics.json", "--threads", "2"},
            "genemeter");
    ASSERT_EQ(genemeter.status, 0) << genemeter.err;
    const std::vector<std::string> validTables = named("R_Sorted_Valid_Reads.csv.");
    std::map<std::string, uint64_t> validReadsPerGene;
    for (const std::string& table : validTables)
        for (const std::string& line : lines(fdtest::gunzip(table))) ++validReadsPerGene[fields(line, ',')[2]];
    EXPECT_EQ(validReadsPerGene, truth.calledReadsPerGene);

    for (const std::string& table : validTables) {
        // One umitally run per valid-reads part; the check below expects exactly one corrected
        // table for each part.
        const fdtest::Outcome umitally = run({"umitally", "--valid-annot", table, "--run-metadata", "metadata.json"});
        ASSERT_EQ(umitally.status, 0) << table << umitally.err;
    }
    const std::vector<std::string> correctedTables = named("_Annotation_Molecule_corrected.csv.");
    ASSERT_EQ(correctedTables.size(), validTables.size());
    // Per cell and gene: the molecules left after UMI correction.
    std::map<std::pair<std::string, std::string>, uint64_t> molecules;
    for (const std::string& table : named("_CellBiopSummary.csv."))
        for (const std::string& line : lines(fdtest::gunzip(table))) {
            const auto f = fields(line, ',');
            // Column 6 holds the molecule count. The same cell and gene can appear in several
            // parts, so the counts are added.
            molecules[{f[0], f[1]}] += std::stoull(f[6]);
        }
    uint64_t agreeing = 0, found = 0, expected = 0;
    std::map<std::string, uint64_t> moleculesPerLabel;
    for (const auto& [key, count] : molecules) {
        found += count;
        moleculesPerLabel[key.first] += count;
    }
    for (const auto& [key, count] : truth.moleculesPerCellGene) {
        expected += count;
        // A truth pair agrees only when it is present with exactly the same count; the bool adds 0
        // or 1.
        agreeing += molecules.count(key) && molecules.at(key) == count;
    }
    // At least 98% of the truth pairs must agree; for example, 200 pairs need 196. Multiplying
    // both sides avoids rounding down in an integer division.
    EXPECT_GE(agreeing * 100, truth.moleculesPerCellGene.size() * 98)
        << agreeing << " of " << truth.moleculesPerCellGene.size();
    // Total molecules may differ by at most 1% of the expected total, rounded down; for example,
    // 2503 expected allows 25. Subtracting min from max avoids unsigned wrap-around.
    EXPECT_LE(std::max(found, expected) - std::min(found, expected), expected / 100) << found << " vs " << expected;
    std::set<std::string> labelsWithTenMolecules;
    for (const auto& [label, count] : moleculesPerLabel)
        if (count >= 10) labelsWithTenMolecules.insert(label);
    // A label with 10 or more molecules counts as a cell, and exactly the simulated cells must
    // pass that bar.
    EXPECT_EQ(labelsWithTenMolecules, truth.cells);

    std::string cells;
    for (const std::string& cell : truth.cells) cells += (cells.empty() ? "" : ", ") + cell;
    fdtest::writeFile("putative.json", "{\"Filtered\": [" + cells + "]}");
    // The valid and corrected tables are passed in the same sorted part order that `named` gives.
    const fdtest::Outcome depthgauge = run(
        {"depthgauge", joined(validTables), joined(correctedTables), "putative.json", "mRNA", "saturation.tsv", "2"});
    ASSERT_EQ(depthgauge.status, 0) << depthgauge.err;
    const auto rows = lines(fdtest::readFile("saturation.tsv"));
    ASSERT_EQ(rows.size(), 10u) << fdtest::readFile("saturation.tsv");
    const size_t readsColumn = 2;
    for (size_t r = 2; r < rows.size(); ++r)
        EXPECT_GT(std::stod(fields(rows[r], '\t')[readsColumn]), std::stod(fields(rows[r - 1], '\t')[readsColumn]))
            << rows[r];
}

}  // namespace
