#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "SimulatedDna.h"

namespace simulate {

// Segments of the cell-label read, in read order.
enum class Segment : int { INSERT = 0, CELL_LABEL_1, LINKER_1, CELL_LABEL_2, LINKER_2, CELL_LABEL_3, UMI };
constexpr size_t SEGMENT_COUNT = 7;

enum class EditKind : int { SUBSTITUTE, INSERT, DELETE };

// One planted error: a base replaced, a base inserted before `position`, or the base at `position` removed,
// with the position counted inside the segment.
struct PlantedEdit {
    Segment segment = Segment::CELL_LABEL_1;
    EditKind kind = EditKind::SUBSTITUTE;
    size_t position = 0;
    char base = 'N';
};

// The read structure of an edition: layout, linkers, inserts and the three label lists.
struct BeadLayout {
    std::string edition;
    std::vector<std::string> inserts;
    std::vector<std::pair<std::string, std::string>> linkerCombinations;
    std::array<std::vector<std::string>, 3> labelLists;
    size_t umiLength = 8;
    size_t r1Length = 0;  // length every simulated R1 is padded or cut to

    // "V1", "Nova" or "NovaV2" with the real label lists; std::invalid_argument otherwise.
    static BeadLayout forEdition(const std::string& edition);
    // The same edition with other label lists (1-based label numbers index these).
    static BeadLayout forEdition(const std::string& edition, std::array<std::vector<std::string>, 3> labelLists);
};

// One cell-label read: which cell (1-based label numbers), insert, linker combination and UMI, and the edits.
struct CellLabelReadSpec {
    std::array<size_t, 3> labels{1, 1, 1};
    size_t insert = 0;
    size_t linkerCombination = 0;
    std::string umi = "ACGTACGT";
    std::vector<PlantedEdit> edits;
};

// Cell index of three label numbers with 384 labels per part, as every edition numbers cells.
uint64_t cellIndexOf(const std::array<size_t, 3>& labels);

// The cell-label read described by a CellLabelReadSpec: the segments with their edits applied,
// then poly-T up to the layout's R1 length (a read longer than that is cut).
std::string buildCellLabelRead(const BeadLayout& layout, const CellLabelReadSpec& spec);

struct CohortOptions {
    std::string edition = "V1";
    std::optional<std::array<std::vector<std::string>, 3>> labelLists;  // real lists when absent
    size_t cells = 300;
    size_t minReadsPerCell = 50;
    size_t maxReadsPerCell = 500;
    double substitutionRate = 0.01;  // per base of the cell-label read
    double indelRate = 0.002;        // per base, half insertions and half deletions
    double nRate = 0.0;              // per base, a base read as N
    double junkFraction = 0.0;       // reads whose R1 is random sequence
    bool atac = false;               // the cell-label read is the index read
    bool reverseIndex = false;       // ATAC index reads reverse-complemented
    size_t r2Length = 50;
    unsigned seed = 1;
    std::string namePrefix = "sim";
};

// Expected outcome of a simulated read.
enum class Expected : int { CALL, INVALID_UMI, UNCALLABLE };
const char* expectedName(Expected expected);

struct SimulatedRead {
    std::string name;
    std::string r1;  // the cell-label read, or genomic sequence for ATAC
    std::string r1Quality;
    std::string r2;
    std::string r2Quality;
    std::string index;  // ATAC: the index read as sequenced (reverse-complemented when asked)
    std::string indexQuality;
    CellLabelReadSpec spec;
    uint64_t cellIndex = 0;
    std::string observedUmi;             // the 8 bases after the third label as the read carries them
    std::array<size_t, 3> editCounts{};  // substitutions (N included), insertions, deletions
    size_t cellLabelRegionEdits = 0;     // edits in the insert, labels and linkers
    Expected expected = Expected::CALL;
};

// `count` distinct cells (1-based label numbers); more than the lists can tell apart is refused.
std::vector<std::array<size_t, 3>> drawDistinctCells(std::mt19937& generator, const BeadLayout& layout, size_t count);

// One drawn cell-label read of a cell: insert, linker combination and UMI (from the pool) drawn, errors planted
// at the options' rates, and random sequence in its place for the options' share of junk reads.
struct CellLabelDraw {
    CellLabelReadSpec spec;
    std::string read;
    bool junk = false;
};
CellLabelDraw drawCellLabelRead(std::mt19937& generator, const BeadLayout& layout, const CohortOptions& options,
                                const std::array<size_t, 3>& labels, const std::vector<std::string>& umiPool);

// Fills the cell index, observed UMI, edit counts and expected outcome of a read from its spec.
void describeRead(SimulatedRead& read, const BeadLayout& layout, bool junk, bool atac);

// A cohort of cells with reads per cell drawn uniformly, UMIs from a pool per cell, and errors planted at
// the given rates. The same options give the same reads.
std::vector<SimulatedRead> simulateCohort(const CohortOptions& options);

// FASTQ files of the cohort (R1, R2 and for ATAC I2, the index reads) and the truth table, each written to a temporary
// name and renamed when complete. Returns the paths written.
std::vector<std::string> writeCohort(const std::vector<SimulatedRead>& reads, const std::string& prefix, bool atac);

// The truth table: a header line, then one tab-separated line per read.
void writeTruthTable(const std::vector<SimulatedRead>& reads, const std::string& path);

}  // namespace simulate
