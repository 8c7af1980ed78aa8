/*
 * Tests computeDepthgauge on small hand-counted tables, the loading of CorrectedMolsTable, the
 * edge cases of forEachLine, whole runs of computeAllDepthgauge against the plain restatement at
 * one and eight threads, and GroupCounter. The fixture rewrites one valid.csv in its temporary
 * folder for each point. Its corrected-molecule table stays empty unless a test fills it before
 * calling point.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "CorrectedMolsTable.h"
#include "Depthgauge.h"
#include "DepthgaugeReference.h"
#include "DnaCode.h"
#include "GroupCounter.h"
#include "LineReader.h"
#include "SimulateTables.h"
#include "TestSupport.h"

namespace {

using namespace metrics_test;

struct DepthgaugeFixture : ::testing::Test {
    TempFolder folder;
    CorrectedMolsTable table;

    // Defaults to keeping every read of type mRNA. Each call overwrites valid.csv, so earlier
    // results do not leak into later ones.
    DepthgaugeResult point(const std::string& lines, const PutativeCells& cells, double fraction = 1.0,
                           const std::string& type = "mRNA") {
        writeFile(folder.path / "valid.csv", lines);
        return computeDepthgauge({folder.file("valid.csv")}, table, fraction, type, cells, DEPTHGAUGE_SEED);
    }
};

TEST_F(DepthgaugeFixture, MoleculesWithOneTwoAndThreeReads) {
    const DepthgaugeResult result = point(
        "1,AAAA,G1,\n"
        "1,CCCC,G1,\n1,CCCC,G1,\n"
        "1,GGGG,G1,\n1,GGGG,G1,\n1,GGGG,G1,\n",
        cellsOf({"1"}));
    // formatResultTsv({}) is the header alone, so the substr leaves the single data row. Six reads
    // in one putative cell give 6 and 6, duplicates 2 + 3 of 6 give 83.3333, and the one gene
    // gives 1.
    EXPECT_EQ(formatResultTsv({result}).substr(formatResultTsv({}).size()), "mRNA\t1.0\t6\t6\t83.3333\t1\n");
    // A lone read has no duplicate.
    EXPECT_EQ(point("1,AAAA,G1,\n", cellsOf({"1"})).saturationPct, 0.0);
}

TEST_F(DepthgaugeFixture, SkippedLinesMakeNoDrawAndCountNowhere) {
    const std::string kept = "5,AAAA,G1,\n5,AAAC,G1,\n5,AAAA,G1,\n5,AAAG,G2,\n5,AAAA,G2,\n5,AAAA,G2,\n7,ACGT,G2,\n";
    const DepthgaugeResult plain = point(kept, cellsOf({"5", "7"}), 0.5);
    std::string noisy;
    std::istringstream lines(kept);
    // After each mRNA line, a '*' gene line, an empty line and an Epitag line are added. The
    // half-fraction result can match only if none of them takes a draw.
    for (std::string line; std::getline(lines, line);) noisy += line + "\n" + "5,AAAA,*,\n\n5,AAAA,AB1|pAbO,AAAA\n";
    const DepthgaugeResult withSkips = point(noisy, cellsOf({"5", "7"}), 0.5);
    EXPECT_EQ(formatResultTsv({plain}), formatResultTsv({withSkips}));
    // All seven mRNA reads are kept at fraction 1. Cell 7's read still counts toward the mean over
    // the one putative cell: 7 / 1 = 7.
    EXPECT_EQ(point(noisy, cellsOf({"5"}), 1.0).meanReadsPerCell, 7u);
}

TEST_F(DepthgaugeFixture, MediansAndMeans) {
    // Bioproducts per putative cell 1 and 2: median 1.5 -> 2.
    EXPECT_EQ(point("1,A,G1,\n2,A,G1,\n2,A,G2,\n", cellsOf({"1", "2"})).medianBioproductsPerCell, 2u);
    // 0, 0, 3, 4 -> 1.5 -> 2; 1, 2, 3 -> 2.
    EXPECT_EQ(point("3,A,G1,\n3,A,G2,\n3,A,G3,\n4,A,G1,\n4,A,G2,\n4,A,G3,\n4,A,G4,\n", cellsOf({"1", "2", "3", "4"}))
                  .medianBioproductsPerCell,
              2u);
    // Three putative cells with 1, 2 and 3 bioproducts: an odd count takes the middle value.
    EXPECT_EQ(point("1,A,G1,\n2,A,G1,\n2,A,G2,\n3,A,G1,\n3,A,G2,\n3,A,G3,\n", cellsOf({"1", "2", "3"}))
                  .medianBioproductsPerCell,
              2u);
    // 10 kept reads over 4 putative cells: 2 (remainder dropped) and 3 (2.5 away from zero); a read outside
    // the putative cells counts only in the first.
    std::string reads;
    // Ten reads of cell 1, each in its own gene G0..G9, so every read is its own group and
    // molecule.
    for (int i = 0; i < 10; ++i) reads += "1,ACG" + std::string(1, "ACGT"[i % 4]) + ",G" + std::to_string(i) + ",\n";
    // Two extra reads in cell 9, which is not putative, give 12 kept reads: 12 / 4 = 3. The
    // putative mean stays 10 / 4 = 2.5, rounded to 3.
    const DepthgaugeResult means = point(reads + "9,A,G1,\n9,C,G1,\n", cellsOf({"1", "2", "3", "4"}));
    EXPECT_EQ(means.meanReadsPerCell, 3u);
    EXPECT_EQ(means.meanReadsPerCellPutative, 3u);
    EXPECT_EQ(point(reads, cellsOf({"1", "2", "3", "4"})).meanReadsPerCell, 2u);
    // No putative cells: the per-cell figures are 0, the saturation is still computed.
    const DepthgaugeResult none = point("1,A,G1,\n1,A,G1,\n", {});
    EXPECT_EQ(none.meanReadsPerCell + none.meanReadsPerCellPutative + none.medianBioproductsPerCell, 0u);
    // Two reads of one molecule: both are duplicates, so 2 of 2 gives 100%.
    EXPECT_EQ(none.saturationPct, 100.0);
}

TEST_F(DepthgaugeFixture, GroupsBreakAtEveryChangeAndAtEveryFile) {
    // G1/cell 1 appears twice with G2 between: two groups, the bioproduct count rises twice.
    const DepthgaugeResult split = point("1,AAAA,G1,\n1,AAAA,G2,\n1,AAAA,G1,\n", cellsOf({"1"}));
    // Each read sits in its own group, so no molecule reaches two reads.
    EXPECT_EQ(split.saturationPct, 0.0);
    EXPECT_EQ(split.medianBioproductsPerCell, 3u);
    writeFile(folder.path / "a.csv", "1,AAAA,G1,\n");
    writeFile(folder.path / "b.csv", "1,AAAA,G1,\n");
    // One identical read per file. Fraction 1 keeps both, and the group break at the file boundary
    // keeps them apart.
    const DepthgaugeResult files =
        computeDepthgauge({folder.file("a.csv"), folder.file("b.csv")}, table, 1.0, "mRNA", cellsOf({"1"}), 1);
    EXPECT_EQ(files.saturationPct, 0.0);
    // Two kept reads over one putative cell.
    EXPECT_EQ(files.meanReadsPerCell, 2u);
}

TEST_F(DepthgaugeFixture, EpitagTypeCountsEpitagReadsByTheirEpitagUmi) {
    const std::string lines = "1,AAAA,CD4|pAbO,CCCC\n1,GGGG,CD4|pAbO,CCCC\n1,AAAA,GENE1,\n";
    // Both Epitag reads share the epitag UMI CCCC though their read UMIs differ, so they form one
    // molecule of two reads. The mRNA line is skipped.
    const DepthgaugeResult epitag = point(lines, cellsOf({"1"}), 1.0, "Epitag");
    EXPECT_EQ(epitag.saturationPct, 100.0);
    EXPECT_EQ(epitag.meanReadsPerCell, 2u);
    EXPECT_EQ(epitag.meanReadsPerCellPutative, 0u);
    EXPECT_EQ(epitag.medianBioproductsPerCell, 0u);
    // As mRNA, only the GENE1 line is counted.
    EXPECT_EQ(point(lines, cellsOf({"1"}), 1.0, "mRNA").meanReadsPerCell, 1u);
}

TEST_F(DepthgaugeFixture, CorrectedUmisMergeMolecules) {
    // Maps cell 7, GeneA, UMI ACGA to ACGT, so the two reads below become one molecule.
    writeFile(folder.path / "corrected.csv", "7,GeneA,ACGA,ACGT\n");
    table.fill({folder.file("corrected.csv")});
    EXPECT_EQ(point("7,ACGA,GeneA,\n7,ACGT,GeneA,\n", cellsOf({"7"})).saturationPct, 100.0);
    // Another cell or a gene the table does not know keeps the UMI as read.
    EXPECT_EQ(point("8,ACGA,GeneA,\n8,ACGT,GeneA,\n", cellsOf({"8"})).saturationPct, 0.0);
    EXPECT_EQ(point("7,ACGA,GeneB,\n7,ACGT,GeneB,\n", cellsOf({"7"})).saturationPct, 0.0);
}

TEST_F(DepthgaugeFixture, EmptyFieldsAtTheStartOfAFileUseTheirOwnCellAndGeneNumbers) {
    // Cell 7 of the file before must not lend its number to an empty cell field.
    writeFile(folder.path / "corrected.csv", "7,G2,ACGA,ACGT\n,,ACGA,ACGT\n");
    table.fill({folder.file("corrected.csv")});
    writeFile(folder.path / "a.csv", "7,AAAA,G1,\n");
    writeFile(folder.path / "b.csv", ",ACGA,G2,\n,ACGT,G2,\n");
    const DepthgaugeResult afterCell7 =
        computeDepthgauge({folder.file("a.csv"), folder.file("b.csv")}, table, 1.0, "mRNA", {}, 1);
    EXPECT_EQ(afterCell7.saturationPct, 0.0);  // b's reads are two molecules of cell 0, not one of cell 7
    // An empty gene field has a number of its own when a corrected line names it.
    writeFile(folder.path / "c.csv", ",ACGA,,\n,ACGT,,\n");
    // c.csv has empty cell and gene fields. The second corrected line maps ACGA to ACGT for that
    // empty pair, so the two reads merge and reach 100%.
    EXPECT_EQ(computeDepthgauge({folder.file("c.csv")}, table, 1.0, "mRNA", {}, 1).saturationPct, 100.0);
}

TEST(CorrectedMolsTable, FirstLineWinsAndShortRowsAreRefused) {
    TempFolder folder;
    // The second line repeats a key and is dropped, the blank line is skipped, and the five-field
    // line keeps "ACGA,X" as its fixed UMI. b.csv adds GeneE and reuses GeneA.
    writeFile(folder.path / "a.csv", "7,GeneA,ACGT,ACGA\n7,GeneA,ACGT,TTTT\n\n8,GeneD,ACGT,ACGA,X\n");
    writeFile(folder.path / "b.csv", "9,GeneE,A,C\n9,GeneA,A,C\n");
    CorrectedMolsTable table;
    table.fill({folder.file("a.csv"), folder.file("b.csv")});
    // Four distinct keys: (7,GeneA,ACGT), (8,GeneD,ACGT), (9,GeneE,A), (9,GeneA,A).
    EXPECT_EQ(table.molecules.size(), 4u);
    EXPECT_EQ(table.molecules.at({7, 0, encodeDNAStr("ACGT")}), encodeDNAStr("ACGA"));
    EXPECT_EQ(table.molecules.at({8, table.geneIds.at("GeneD"), encodeDNAStr("ACGT")}), encodeDNAStr("ACGA,X"));
    // Numbers in order of first appearance over all files; skipped lines number nothing.
    EXPECT_EQ(table.geneIds.at("GeneA"), 0u);
    EXPECT_EQ(table.geneIds.at("GeneD"), 1u);
    EXPECT_EQ(table.geneIds.at("GeneE"), 2u);
    EXPECT_EQ(table.geneIds.size(), 3u);
    // Rows with fewer than four fields make fill throw even after a good first line.
    for (const char* row : {"7,GeneB,ACGT\n", "7,GeneC\n", "nocomma\n"}) {
        writeFile(folder.path / "short.csv", std::string("7,GeneA,ACGT,ACGA\n") + row);
        CorrectedMolsTable refusing;
        EXPECT_THROW(refusing.fill({folder.file("short.csv")}), InputReadError) << row;
    }
}

TEST(CorrectedMolsTable, ReadsGzipAndPlainAlike) {
    TempFolder folder;
    std::string text;
    // 20000 distinct cells across 7 genes, so no key repeats and every line is an entry.
    for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",G" + std::to_string(i % 7) + ",ACGT,ACGA\n";
    writeFile(folder.path / "plain.csv", text);
    writeGzip(folder.path / "packed.csv.gz", text);
    CorrectedMolsTable plain, packed;
    plain.fill({folder.file("plain.csv")});
    packed.fill({folder.file("packed.csv.gz")});
    EXPECT_EQ(plain.molecules, packed.molecules);
    EXPECT_EQ(plain.molecules.size(), 20000u);
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    // Collects every line forEachLine reports, as owned strings.
    forEachLine(path, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(LineReader, EdgesOfTheInput) {
    TempFolder folder;
    writeFile(folder.path / "crlf.csv", "a\r\nb\n\nlast");
    // A carriage return stays in the line. The unterminated "last" is not reported, while the
    // empty line before it is.
    EXPECT_EQ(linesOf(folder.file("crlf.csv")), (std::vector<std::string>{"a\r", "b", ""}));
    // A line longer than one block is read whole; beyond 1,000,000 carried bytes the file is refused.
    const std::string longLine(300000, 'x');
    writeFile(folder.path / "long.csv", "first\n" + longLine + "\nnext\n");
    EXPECT_EQ(linesOf(folder.file("long.csv")), (std::vector<std::string>{"first", longLine, "next"}));
    // 1,200,000 bytes in one line passes the 1,000,000-byte limit, so the read throws.
    writeFile(folder.path / "huge.csv", "first\n" + std::string(1200000, 'y') + "\nnext\n");
    EXPECT_THROW(linesOf(folder.file("huge.csv")), InputReadError);
    // A missing file is a failure naming it and the cause.
    bool called = false;
    try {
        forEachLine(folder.file("missing.csv"), [&](std::string_view) { called = true; });
        ADD_FAILURE() << "a missing file was read";
    } catch (const InputReadError& error) {
        // The message is the path, then a colon and the cause.
        EXPECT_EQ(std::string(error.what()),
                  folder.file("missing.csv") + ": Failed to open for reading: No such file or directory");
    }
    // The callback must not run for a file that failed to open.
    EXPECT_FALSE(called);
}

TEST(LineReader, DamagedGzipIsAFailure) {
    TempFolder folder;
    std::string text;
    // 200000 lines make the compressed file large enough that half of it cuts through the data.
    for (int i = 0; i < 200000; ++i) text += std::to_string(i * 7919) + ",ACGTACGT,GENE,\n";
    writeGzip(folder.path / "valid.csv.gz", text);
    std::string packed = readFile(folder.path / "valid.csv.gz");
    writeFile(folder.path / "truncated.csv.gz", packed.substr(0, packed.size() / 2));
    // XOR with 0x55 flips bits in two middle bytes of an otherwise whole gzip file.
    packed[packed.size() / 2] ^= 0x55;
    packed[packed.size() / 2 + 1] ^= 0x55;
    writeFile(folder.path / "corrupt.csv.gz", packed);
    for (const char* name : {"truncated.csv.gz", "corrupt.csv.gz"})
        EXPECT_THROW(forEachLine(folder.file(name), [](std::string_view) {}), InputReadError) << name;
    // A directory with a table's name must also fail to read.
    fs::create_directories(folder.path / "folder.csv");
    EXPECT_THROW(forEachLine(folder.file("folder.csv"), [](std::string_view) {}), InputReadError);
}

// ----- whole runs on generated tables -----

TEST(DepthgaugeRun, MatchesThePlainRestatementForAnyThreadCount) {
    // Uncompressed valid tables, the corrected molecules gzipped.
    GeneratedRun run(false);
    CorrectedMolsTable table;
    table.fill({run.folder.file("corrected.csv.gz")});
    const PutativeCells cells = cellsOf(run.truth.putativeCells);
    const std::vector<std::string> types = {"mRNA", "Epitag"};
    // One task against eight: the TSV must be identical and must also equal the reference.
    const auto one =
        computeAllDepthgauge(run.validFiles, table, cells, types, DEPTHGAUGE_SEED, 1, DEPTHGAUGE_FRACTIONS);
    const auto eight =
        computeAllDepthgauge(run.validFiles, table, cells, types, DEPTHGAUGE_SEED, 8, DEPTHGAUGE_FRACTIONS);
    EXPECT_EQ(formatResultTsv(one), formatResultTsv(eight));
    EXPECT_EQ(formatResultTsv(one), run.expectedTable(types));
    // Two types give 18 rows, so nine fractions per type, and Epitag sorts first.
    ASSERT_EQ(one.size(), 18u);
    EXPECT_EQ(one.front().biopType, "Epitag");
    // Kept sets are nested: the kept reads grow with the fraction.
    for (size_t i = 10; i < one.size(); ++i) EXPECT_GE(one[i].meanReadsPerCell, one[i - 1].meanReadsPerCell);
    // No fractions, no points.
    EXPECT_TRUE(computeAllDepthgauge(run.validFiles, table, cells, types, 1, 2, {}).empty());
}

TEST(DepthgaugeRun, AFailingTaskStopsTheRun) {
    TempFolder folder;
    // A file named as gzip whose content cannot be inflated. With three tasks, the failure must
    // come out of the whole call as InputReadError.
    writeFile(folder.path / "bad.csv.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage", 18));
    CorrectedMolsTable table;
    EXPECT_THROW(
        computeAllDepthgauge({folder.file("bad.csv.gz")}, table, {}, {"mRNA", "Epitag"}, 1, 3, DEPTHGAUGE_FRACTIONS),
        InputReadError);
    // 0 means the hardware thread count, but at least 1. Any other value is used as given.
    EXPECT_EQ(taskLimit(0), std::max<uint64_t>(1, std::thread::hardware_concurrency()));
    EXPECT_EQ(taskLimit(3), 3u);
}

}  // namespace

namespace {

TEST(GroupCounter, CountsAcrossGrowthAndClears) {
    // Starts small so 5000 keys force it to grow. Each first increment returns 1 and each repeat
    // returns 2.
    GroupCounter counter(4);
    for (int round = 0; round < 3; ++round) {
        for (uint64_t code = 0; code < 5000; ++code) EXPECT_EQ(counter.increment(code * 64 + 8), 1u);
        for (uint64_t code = 0; code < 5000; code += 7) EXPECT_EQ(counter.increment(code * 64 + 8), 2u);
        // size counts distinct keys, not increments.
        EXPECT_EQ(counter.size(), 5000u);
        // Three rounds show that counts start afresh after clear.
        counter.clear();
        EXPECT_EQ(counter.size(), 0u);
    }
}

}  // namespace
