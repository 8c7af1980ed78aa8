#pragma once

// Seeded generator of an ATAC library with known truth: a genome (nuclear contigs with an exact
// repeat, and "chrM"), 500-base open regions (the first at the start of the first contig, the
// second at the end of the last nuclear contig), per-cell fragments in and between them, with
// duplicates, fragments shared by two cells, over-long inserts, mitochondrial and repeat fragments.
// It writes the annotated read pair files of one library, its raw lanes with cell-label index
// reads, or a coordinate-sorted, indexed BAM straight from the fragments, and the truth: every
// fragment's table line or why it has none. Cells are numbered as the index reads' labels give them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimulateGenome.h"

namespace simulate {

// Labels for cell calling, each with fragments of its own: planted cells (many fragments, most in
// open regions), background labels (ambient fragments: few, partly in open regions) and debris
// (many fragments spread over the genome). Off while `cells` is 0. When on, every fragment of the
// spec's other kinds goes to a planted cell.
struct AtacPopulation {
    uint32_t cells = 0;
    uint32_t cellFragments = 300;  // median fragments of a cell; log10 spread 0.15
    double cellInRegions = 0.6;    // share of a cell's fragments drawn inside open regions
    uint32_t background = 0;       // fragments 1 + 10^x, x ~ Exp(mean 0.35) cut at 1.5 (at most 32)
    double backgroundInRegions = 0.3;
    uint32_t debris = 0;
    uint32_t debrisFragments = 150;  // median; log10 spread 0.1
    double debrisInRegions = 0.0;
};

enum class AtacLabelRole : uint8_t { Cell, Background, Debris };
const char* labelRoleName(AtacLabelRole role);

struct AtacLabelTruth {
    uint32_t cell = 0;  // the CB value
    AtacLabelRole role = AtacLabelRole::Cell;
};

struct AtacSpec {
    uint64_t seed = 11;
    std::vector<uint32_t> contigLengths = {60000, 40000};
    uint32_t mitoLength = 6000;
    bool sequences = true;  // false: no bases (a BAM of positions only, for large runs)
    uint32_t readLength = 50;
    uint32_t cells = 6;
    uint32_t regions = 20;
    uint32_t fragmentsPerRegion = 40;
    uint32_t backgroundFragments = 150;
    uint32_t duplicateFragments = 30;  // another read pair of a fragment, same cell
    uint32_t sharedFragments = 15;     // a fragment's coordinates again, in another cell
    uint32_t longInserts = 10;
    uint32_t mitoFragments = 30;
    uint32_t repeatFragments = 15;
    double readErrorRate = 0.3;  // chance that a read carries one substitution away from its ends
    AtacPopulation population;
};

enum class Exclusion : uint8_t { None, Mitochondrial, TooLong, Repeat };
const char* exclusionName(Exclusion exclusion);

// One read pair. Genomic coordinates are 0-based, end exclusive: the pair's outer ends.
struct AtacFragment {
    uint32_t id = 0;  // read name "atac<id>"
    uint32_t contig = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t cell = 0;  // the CB value
    bool r1Forward = true;
    Exclusion exclusion = Exclusion::None;
};

struct AtacRegion {
    uint32_t contig;
    uint32_t start;
    uint32_t end;
};

struct AtacTruth {
    uint32_t readLength = 50;
    double readErrorRate = 0.3;
    std::vector<ContigTruth> contigs;  // nuclear contigs, then chrM
    std::vector<uint32_t> lengths;
    std::vector<AtacRegion> regions;
    std::vector<AtacRegion> repeats;      // the two copies of the exact repeat
    std::vector<AtacFragment> fragments;  // in read-file order
    std::vector<AtacLabelTruth> labels;   // the population's labels (none when it is off)

    std::string readName(const AtacFragment& f) const { return "atac" + std::to_string(f.id); }
    std::string umi(const AtacFragment& f) const;
    // The fragments table the pairs collapse into: contig, start + 4, end - 5, cell, count;
    // in contig order, then start, end and barcode as text.
    std::string expectedTable() const;
    uint64_t includedPairs() const;
    std::string mitoContig() const { return contigs.back().name; }
};

AtacTruth simulateAtac(const AtacSpec& spec);

// Genome FASTA (60 bases a line).
void writeAtacFasta(const AtacTruth& truth, const std::filesystem::path& path);
// "<library>_R1.annotated.fastq.gz" and "_R2": BGZF FASTQ, names carrying the ATAC annotation.
void writeAtacFastqPair(const AtacTruth& truth, const std::filesystem::path& folder, const std::string& library);
// Raw lanes of the library as sequenced: "<prefix>_R1.fastq", "_R2.fastq" (the genomic reads) and
// "_I2.fastq" (the cell-label index reads of `edition`, reverse-complemented when asked), with the
// bead generator's truth table "<prefix>_truth.tsv". Returns the paths written.
std::vector<std::string> writeAtacRawLanes(const AtacTruth& truth, const std::string& prefix,
                                           const std::string& edition = "V1", bool reverseIndex = false);
// A coordinate-sorted BAM with its index: MAPQ 60, 0 inside the repeat; CB and MR tags.
void writeAtacBam(const AtacTruth& truth, const std::filesystem::path& path, int threads = 2);
// "fragments_truth.tsv" (name, contig, start, end, cell, table line or exclusion), "fragments.tsv"
// (the expected table), "regions.bed", "contig_lengths.json", and with a population
// "labels_truth.tsv" (cell, role, fragments in the table, their transposase sites in open regions)
// and "summary.tsv" (read pairs, fragments, open regions, cells, fraction of sites in open regions).
void writeAtacTruth(const AtacTruth& truth, const std::filesystem::path& folder);

}  // namespace simulate
