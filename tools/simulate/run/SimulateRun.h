#pragma once

// Seeded generator of a whole WTA run: a genome with its GTF, cells drawn from the bead label lists, molecules
// of genes in those cells, and reads of those molecules written as Illumina-named BGZF lanes, with the truth of
// every read, molecule and cell.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace simulate {

struct RunSpec {
    uint64_t seed = 1;
    std::vector<std::string> editions = {"V1"};  // per library; the last one serves the libraries beyond the list
    uint32_t libraries = 1;
    uint32_t lanesPerLibrary = 1;
    size_t cells = 20;
    uint32_t genesPerContig = 6;
    uint64_t readPairs = 4000;
    std::vector<uint32_t> contigLengths = {80000};
    uint32_t mitoLength = 16000;  // 0: no "chrM"
    uint32_t r2Length = 75;
    double readsPerMolecule = 2.0;    // mean, at least 1
    uint32_t threePrimeWindow = 300;  // R2 starts within this many bases of the transcript's 3' end
    double substitutionRate = 0.0;    // per base of the cell-label read
    double indelRate = 0.0;           // per base of the cell-label read
    double junkFraction = 0.0;        // reads whose cell-label read is random sequence
    std::string libraryPrefix = "Sample";
};

struct LaneFiles {
    std::string library;
    uint32_t lane = 1;
    std::filesystem::path r1;
    std::filesystem::path r2;
};

struct RunFiles {
    std::filesystem::path fasta;          // reference/genome.fa
    std::filesystem::path gtf;            // reference/genes.gtf
    std::vector<LaneFiles> lanes;         // fastq/<library>_S<n>_L<lane>_R1_001.fastq.gz and R2, libraries in order
    std::filesystem::path readTruth;      // truth/reads.tsv
    std::filesystem::path moleculeTruth;  // truth/molecules.tsv
    std::filesystem::path cellTruth;      // truth/cells.tsv
};

// The library names of a run: libraryPrefix + 1, 2, ...
std::vector<std::string> libraryNames(const RunSpec& spec);

// Writes the run into `folder` (created when missing); the same spec always gives the same files.
// std::invalid_argument for a spec that cannot be simulated.
RunFiles writeSimulatedRun(const RunSpec& spec, const std::filesystem::path& folder);

}  // namespace simulate
