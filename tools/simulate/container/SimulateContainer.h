#pragma once

// Seeded generator of the inputs of one Omnibundle run and of the container they must give.
// The truth is a JSON value in the layout that tests/omnibundle/read_container.py compares:
// per modality its shape, names, matrix entries, tables (dtype and values), obsm, varm and uns.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Value.h"

namespace simulate {

struct ContainerSpec {
    uint64_t seed = 5;
    bool rna = true;      // the molecules-per-cell archive (mRNA genes and "pAbO" targets)
    bool atac = true;     // the four ATAC archives, peak tables and motif positions
    uint32_t cells = 12;  // cells of the mRNA/protein matrix
    uint32_t genes = 7;
    uint32_t epitags = 3;    // 0: an rna-only matrix
    uint32_t atacCells = 9;  // the first few are shared with the mRNA/protein cells
    uint32_t peaks = 10;
    uint32_t activityGenes = 5;
    uint32_t motifs = 4;
};

struct ContainerRun {
    std::filesystem::path dir;
    std::vector<std::string> arguments;  // the command line after the program name
    std::string runName;                 // the container is runName + ".vistapack"
    support::Value truth;
    // Single inputs, for tests that change one of them.
    std::filesystem::path mendixArchive, peaksArchive, peakByMotifArchive, backgroundPeaks, cellType;
};

// Writes every input into `dir` and returns the command line and the expected contents.
ContainerRun simulateContainerRun(const ContainerSpec& spec, const std::filesystem::path& dir);

// A zip archive of members (name, bytes), stored uncompressed, written with libzip.
void writeZipMembers(const std::filesystem::path& path,
                     const std::vector<std::pair<std::string, std::string>>& members);
// A zip archive of gzip members (name, uncompressed text), written with libzip.
void writeZipOfGzipMembers(const std::filesystem::path& path,
                           const std::vector<std::pair<std::string, std::string>>& members);
std::string gzipText(const std::string& text);

}  // namespace simulate
