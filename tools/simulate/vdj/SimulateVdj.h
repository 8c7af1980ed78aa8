#pragma once

// Seeded generator of VDJ valid-read tables with known truth: one contig per (cell, chain) built
// from the simulated genome's VDJ genes with a random junction, molecules with UMIs far apart,
// reads as windows of the contig with substitutions, and the planted faults a correction must
// undo (one-read UMI variants) or skip (rows without a chain type).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimulateGenome.h"

namespace simulate {

struct VdjSpec {
    uint64_t seed = 11;
    std::string sample = "S1";
    std::string family = "TCR";  // "TCR": chains TRA, TRB; "IG": IGH, IGK
    uint32_t cells = 12;         // per file; cell indices are distinct across files
    uint32_t maxMolecules = 4;   // per (cell, chain) group
    uint32_t maxReadsPerMolecule = 6;
    uint32_t singleReadGroups = 3;  // groups of one molecule with one read, per file
    uint32_t readLength = 150;
    uint32_t umiLength = 10;
    uint32_t minUmiDistance = 5;  // substitutions between the UMIs of one group
    double substitutionRate = 0.01;
    double variantChance = 0.5;   // a molecule of three or more reads carries one one-read UMI variant
    uint32_t emptyChainRows = 4;  // rows without a chain type, per file
    uint32_t files = 2;
    uint32_t repeatedGroups = 2;  // groups of the first file that continue in the second
    bool gzip = false;
};

struct VdjGroupTruth {
    uint32_t cell = 0;
    std::string chain;
    std::string contig;                  // the true sequence the reads come from
    std::vector<std::string> molecules;  // true UMIs
    std::vector<uint32_t> files;         // files holding reads of the group
};

struct VdjReadTruth {
    uint32_t file = 0;
    uint32_t cell = 0;
    std::string chain;     // empty for a row without a chain type
    std::string umi;       // as written in the table
    std::string molecule;  // the true UMI of its molecule
    uint32_t start = 0;    // 0-based position of the window in the contig
    std::string seq;
    std::string qual;  // random, so distinct reads have distinct qualities
};

struct VdjRun {
    std::vector<VdjGroupTruth> groups;
    std::vector<VdjReadTruth> reads;  // in table order, file by file
};

// The same genome and spec always give the same run. Needs a genome made with vdjGenes.
VdjRun simulateVdjRun(const GenomeTruth& genome, const VdjSpec& spec);

// The "|" line of a read: cell|UMI|chain|seq|qual.
std::string formatVdjReadLine(const VdjReadTruth& read);

// Writes <sample>_VDJ_<TCR|BCR>_Valid_Reads.<k>.csv[.gz] per file, <sample>_<cell>_<chain>.fa per
// group and "vdj_read_truth.tsv" (file, cell, chain, umi, molecule, start, qual) into the folder.
// Returns the table paths in file order.
std::vector<std::filesystem::path> writeVdjRun(const VdjRun& run, const VdjSpec& spec,
                                               const std::filesystem::path& folder);

}  // namespace simulate
