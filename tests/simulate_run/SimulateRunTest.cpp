/*
 * Tests the run simulator on a small two-library, two-lane run. Every R2 read in the gzipped lanes
 * is checked against the FASTA at the blocks and strand its read-truth row gives, R1 and R2 names
 * must pair up, and each read's library and lane must match the truth. The molecule and cell truth
 * tables must add up to the read pairs and the molecule rows, and a second run from the same spec
 * must give identical bytes. The command-line test checks the help text, the exit codes for bad
 * options and a one-line report on success.
 */
#include <gtest/gtest.h>

#include <map>

#include "../forgedriver/ForgedriverTestSupport.h"
#include "SimulateGenome.h"
#include "SimulateRun.h"
#include "SimulatedDna.h"

namespace {

using fdtest::fields;
using fdtest::lines;

// Two libraries with two lanes each give the four lanes expected below, and the 600 read pairs are
// spread across them.
simulate::RunSpec smallRun() {
    simulate::RunSpec spec;
    spec.seed = 4;
    spec.editions = {"V1", "NovaV2"};
    spec.libraries = 2;
    spec.lanesPerLibrary = 2;
    spec.cells = 5;
    spec.readPairs = 600;
    spec.contigLengths = {30000};
    spec.genesPerContig = 3;
    spec.junkFraction = 0.05;
    return spec;
}

// The genome as the FASTA holds it, contig by contig.
std::map<std::string, std::string> readFasta(const std::string& path) {
    std::map<std::string, std::string> contigs;
    std::string* current = nullptr;
    for (const std::string& line : lines(fdtest::readFile(path))) {
        // The contig name runs from after '>' up to the first space: ">chr1 x" gives a space at 5,
        // so substr(1, 4) is "chr1". Lines before any header are skipped because current is still
        // null.
        if (line.starts_with(">"))
            current =
                &contigs[line.substr(1, line.find(' ') == std::string::npos ? std::string::npos : line.find(' ') - 1)];
        else if (current != nullptr)
            *current += line;
    }
    return contigs;
}

TEST(SimulateRun, LanesAgreeWithTheTruthOfReadsMoleculesAndCells) {
    fdtest::WorkDir dir;
    const simulate::RunSpec spec = smallRun();
    const simulate::RunFiles files = simulate::writeSimulatedRun(spec, "run");
    ASSERT_EQ(files.lanes.size(), 4u);
    EXPECT_EQ(files.lanes[3].r1.filename(), "Sample2_S2_L002_R1_001.fastq.gz");

    std::map<std::string, std::vector<std::string>> truth;  // read name -> fields
    const auto readLines = lines(fdtest::readFile(files.readTruth));
    // Row 0 is the header. Each row is keyed by its read name in column 0; the test later reads
    // library (1), lane (2), contig (9), strand (10) and the block list (11).
    for (size_t i = 1; i < readLines.size(); ++i) truth[fields(readLines[i], '\t')[0]] = fields(readLines[i], '\t');
    EXPECT_EQ(truth.size(), spec.readPairs);

    const auto genome = readFasta(files.fasta.string());
    size_t pairs = 0;
    for (const simulate::LaneFiles& lane : files.lanes) {
        const auto r1 = lines(fdtest::gunzip(lane.r1.string()));
        const auto r2 = lines(fdtest::gunzip(lane.r2.string()));
        ASSERT_EQ(r1.size(), r2.size());
        // FASTQ records are four lines long. The read name lies between '@' and the first space of
        // the header, and R1 and R2 headers must agree up to that space.
        for (size_t i = 0; i < r2.size(); i += 4) {
            const std::string name = r2[i].substr(1, r2[i].find(' ') - 1);
            EXPECT_EQ(r1[i].substr(0, r1[i].find(' ')), r2[i].substr(0, r2[i].find(' ')));
            ASSERT_TRUE(truth.count(name)) << name;
            const auto& t = truth.at(name);
            EXPECT_EQ(t[1], lane.library);
            EXPECT_EQ(t[2], std::to_string(lane.lane));
            std::string expected;
            for (const std::string& block : fields(t[11], ';')) {
                const auto ends = fields(block, '-');
                // Blocks are written as "start-end", 1-based and inclusive: "101-150" takes
                // substr(100, 50).
                const size_t start = std::stoul(ends[0]), end = std::stoul(ends[1]);
                expected += genome.at(t[9]).substr(start - 1, end - start + 1);
            }
            if (t[10] == "-") expected = simulate::reverseComplement(expected);
            EXPECT_EQ(r2[i + 1], expected) << name;
            ++pairs;
        }
    }
    // Each truth name is unique, so counting exactly readPairs across all lanes means every pair
    // was written once.
    EXPECT_EQ(pairs, spec.readPairs);

    uint64_t moleculeReads = 0, moleculeRows = 0, cellMolecules = 0;
    const auto moleculeLines = lines(fdtest::readFile(files.moleculeTruth));
    for (size_t i = 1; i < moleculeLines.size(); ++i, ++moleculeRows)
        moleculeReads += std::stoull(fields(moleculeLines[i], '\t')[5]);
    const auto cellLines = lines(fdtest::readFile(files.cellTruth));
    EXPECT_EQ(cellLines.size(), spec.cells + 1);
    // Column 4 of the cell truth holds molecules per cell; summed, it must equal the molecule
    // rows. The table has a header plus one row per cell.
    for (size_t i = 1; i < cellLines.size(); ++i) cellMolecules += std::stoull(fields(cellLines[i], '\t')[4]);
    EXPECT_EQ(moleculeReads, spec.readPairs);
    EXPECT_EQ(cellMolecules, moleculeRows);

    const simulate::RunFiles again = simulate::writeSimulatedRun(spec, "again");
    // This compares the gzipped bytes, so even the compressed output must be reproducible from the
    // spec.
    EXPECT_EQ(fdtest::readFile(again.lanes[2].r1.string()), fdtest::readFile(files.lanes[2].r1.string()));
    EXPECT_EQ(fdtest::readFile(again.readTruth.string()), fdtest::readFile(files.readTruth.string()));
}

TEST(SimulateRun, CommandLine) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    const fdtest::Outcome help = fdtest::run({"simulate-run", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--seed", "--edition", "--libraries", "--lanes", "--cells", "--genes", "--read-pairs", "--contigs", "--mito"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // A negative cell count must exit with 2, and an unknown edition with 1.
    EXPECT_EQ(fdtest::run({"simulate-run", "--out", "x", "--cells", "-1"}).status, 2);
    EXPECT_EQ(fdtest::run({"simulate-run", "--out", "x", "--edition", "V9"}).status, 1);
    const fdtest::Outcome written =
        fdtest::run({"simulate-run", "--out", "x", "--read-pairs", "50", "--cells", "2", "--contigs", "20000"});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(lines(written.out).size(), 1u);
}

}  // namespace
