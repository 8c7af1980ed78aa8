/*
 * Tests the table simulator. The valid-read truth must be sorted by gene, cell, UMI and epitag
 * UMI, and each assigned read, taken through the UMI corrections, must land on a molecule whose
 * read count it helps make up exactly. Split read tables written plain and gzipped must hold the
 * same text, and the corrected-molecule file must start with the first formatted correction.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "SimulateTables.h"

namespace {

using namespace simulate;
namespace fs = std::filesystem;

std::string readAny(const fs::path& path) {
    // zlib's gzread passes plain files through unchanged, so this one helper reads both the plain
    // and the gzipped tables.
    gzFile in = gzopen(path.c_str(), "rb");
    std::string text;
    char buffer[4096];
    int got = 0;
    while ((got = gzread(in, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
    gzclose(in);
    return text;
}

TEST(SimulateTables, ReadsAreSortedAndAddUpToTheirMolecules) {
    TableSpec spec;
    spec.unassignedReads = 5;
    const TableTruth truth = simulateTables(spec);
    ASSERT_FALSE(truth.reads.empty());
    EXPECT_TRUE(std::is_sorted(truth.reads.begin(), truth.reads.end(), [](const auto& a, const auto& b) {
        return std::tie(a.gene, a.cell, a.umi, a.epitagUmi) < std::tie(b.gene, b.cell, b.umi, b.epitagUmi);
    }));
    // Every read maps to its molecule through the corrections; the counts agree.
    std::map<std::tuple<std::string, std::string, std::string>, std::string> corrected;
    // Keyed by (cell, gene, UMI) and giving the corrected UMI. A read with no entry keeps its own
    // UMI.
    for (const CorrectedMoleculeLine& line : truth.corrections)
        corrected[{line.cell, line.gene, line.umi}] = line.correctedUmi;
    std::map<std::tuple<std::string, std::string, std::string>, uint32_t> readsPerMolecule;
    size_t unassigned = 0;
    for (const ValidReadLine& read : truth.reads) {
        // Gene "*" marks unassigned reads. They are counted against the 5 asked for and belong to
        // no molecule.
        if (read.gene == "*") {
            ++unassigned;
            continue;
        }
        const auto found = corrected.find({read.cell, read.gene, read.umi});
        ++readsPerMolecule[{read.cell, read.gene, found == corrected.end() ? read.umi : found->second}];
        // A read has an epitag UMI exactly when its gene name contains "|pAbO".
        EXPECT_EQ(read.epitagUmi.empty(), read.gene.find("|pAbO") == std::string::npos);
    }
    EXPECT_EQ(unassigned, 5u);
    // Equal sizes together with equal per-molecule counts mean that every molecule, and no extra
    // one, gets its reads.
    ASSERT_EQ(readsPerMolecule.size(), truth.molecules.size());
    for (const MoleculeTruth& molecule : truth.molecules)
        EXPECT_EQ((readsPerMolecule[{molecule.cell, molecule.gene, molecule.umi}]), molecule.reads);
    EXPECT_FALSE(truth.corrections.empty());
    EXPECT_EQ(truth.putativeCells.size(), 30u);
}

TEST(SimulateTables, TablesWriteAlikeGzipOrPlain) {
    std::string pattern = (fs::temp_directory_path() / "simtables.XXXXXX").string();
    const fs::path folder = mkdtemp(pattern.data());
    const TableTruth truth = simulateTables(TableSpec{});
    const auto plain = writeValidReadTables(truth, (folder / "valid.csv").string(), 3, false);
    // Both calls use the same base name. The gzip call gives its parts a .gz extension, so the
    // plain parts are not overwritten.
    const auto packed = writeValidReadTables(truth, (folder / "valid.csv").string(), 3, true);
    ASSERT_EQ(plain.size(), 3u);
    std::string all;
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(readAny(plain[k]), readAny(packed[k]));
        EXPECT_EQ(packed[k].extension(), ".gz");
        all += readAny(plain[k]);
    }
    // Each read is one line, so the newlines across the three plain parts must add up to the read
    // count, which shows that none were lost or repeated.
    EXPECT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')), truth.reads.size());
    writeCorrectedMolecules(truth, folder / "corrected.csv.gz");
    EXPECT_EQ(readAny(folder / "corrected.csv.gz").substr(0, formatCorrectedMoleculeLine(truth.corrections[0]).size()),
              formatCorrectedMoleculeLine(truth.corrections[0]));
    fs::remove_all(folder);
}

}  // namespace
