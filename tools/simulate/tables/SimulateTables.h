#pragma once

// Seeded generator of valid-read tables (one line per valid read: cell index, UMI, gene or bioproduct,
// epitag UMI) and of corrected-molecule tables (cell, gene, UMI as read, corrected UMI), with the
// molecules and UMI errors behind them as truth.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace simulate {

struct ValidReadLine {
    std::string cell;  // decimal cell index
    std::string umi;
    std::string gene;       // epitag bioproducts end with "|pAbO"
    std::string epitagUmi;  // empty unless an epitag read
    bool operator==(const ValidReadLine&) const = default;
};

struct CorrectedMoleculeLine {
    std::string cell;
    std::string gene;
    std::string umi;           // as read
    std::string correctedUmi;  // the molecule's true UMI
};

// "cell,umi,gene,epitagUmi\n" and "cell,gene,umi,correctedUmi\n".
std::string formatValidReadLine(const ValidReadLine& line);
std::string formatCorrectedMoleculeLine(const CorrectedMoleculeLine& line);

struct TableSpec {
    uint64_t seed = 11;
    uint32_t cells = 40;                // distinct cell indices, drawn from 1..cellIndexMax
    uint32_t cellIndexMax = 884736;     // largest cell index
    uint32_t putativeCells = 30;        // the first cells (in draw order) are the putative ones
    uint32_t genes = 12;                // named "GENE001"...
    uint32_t epitags = 3;               // bioproducts named "AB001|pAbO"...
    double detectionRate = 0.5;         // chance that a cell has molecules of a gene
    uint32_t maxMoleculesPerGroup = 4;  // molecules of one cell and gene: 1..max
    uint32_t maxReadsPerMolecule = 5;   // reads of one molecule: 1..max
    uint32_t umiLength = 8;
    double umiErrorRate = 0.1;     // chance that a read carries a one-base variant of its molecule's UMI
    uint32_t unassignedReads = 0;  // extra reads with the gene "*"
};

struct MoleculeTruth {
    std::string cell;
    std::string gene;
    std::string umi;                       // true UMI
    uint32_t reads = 0;                    // all reads of the molecule, variants included
    std::vector<std::string> variantUmis;  // distinct erroneous UMIs among its reads
    bool epitag() const;
};

struct TableTruth {
    std::vector<std::string> cells;  // draw order; the first putativeCells are putative
    std::vector<std::string> putativeCells;
    std::vector<std::string> genes;  // all gene and bioproduct names
    std::vector<MoleculeTruth> molecules;
    std::vector<ValidReadLine> reads;                // sorted by gene, cell, UMI, epitag UMI (byte order)
    std::vector<CorrectedMoleculeLine> corrections;  // one per variant UMI, in molecule order
};

TableTruth simulateTables(const TableSpec& spec);

// Writes text lines, gzip-compressed when the path ends in ".gz"; throws on any failure.
void writeTextLines(const std::filesystem::path& path, const std::vector<std::string>& lines);

// Deals the genes over `files` tables (gene i to table i % files), each sorted, named
// prefix + "." + k + (gzip ? ".gz" : ""). Returns the paths in table order.
std::vector<std::filesystem::path> writeValidReadTables(const TableTruth& truth, const std::string& prefix,
                                                        uint32_t files, bool gzip);

void writeCorrectedMolecules(const TableTruth& truth, const std::filesystem::path& path);

// {"Filtered": [cell, ...]} with the putative cells as numbers.
void writePutativeCellsJson(const TableTruth& truth, const std::filesystem::path& path);

}  // namespace simulate
