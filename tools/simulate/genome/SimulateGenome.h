#pragma once

#include "SimulatedDna.h"

// Seeded generator of a small genome (FASTA) with a matching GTF and the truth behind both, and a
// sampler of cDNA reads (R2) from its transcripts, for end-to-end tests with real aligners.
//
// Coordinates in the truth are those of the GTF: 1-based, both ends included.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace simulate {

// Which attribute names the GTF uses for gene and transcript types.
enum class GtfFlavor {
    GeneType,     // gene_type / transcript_type
    GeneBiotype,  // gene_biotype / transcript_biotype
    Both,         // both spellings on every line
};

// What to generate. Nuclear contigs are named contigPrefix + 1, 2, ...; their lengths come from
// the caller (50 kb to 500 kb suits STAR with --genomeSAindexNbases 7).
struct GenomeSpec {
    uint64_t seed = 1;
    std::vector<uint32_t> contigLengths = {120000, 80000};
    std::string contigPrefix = "chr";
    uint32_t mitoLength = 16000;  // 0: no "chrM"
    uint32_t genesPerContig = 6;  // ordinary spliced genes per nuclear contig (fewer when they do not fit)
    bool antisensePair = true;    // a gene and its antisense partner on the first contig
    bool overlappingPair = true;  // two same-strand genes sharing sequence on the first contig
    bool vdjGenes = true;         // TRAV1, TRAJ1, TRAC, TRBV1, TRBC1, IGHV1, IGHJ1, IGHM, IGKC on the last contig
    GtfFlavor flavor = GtfFlavor::GeneType;
};

struct Interval {
    uint32_t start = 0;  // 1-based
    uint32_t end = 0;    // inclusive
    uint32_t length() const { return end - start + 1; }
    bool operator==(const Interval&) const = default;
};

// What kind of truth a gene stands for.
enum class GeneKind { Ordinary, Antisense, Overlapping, Vdj, Mitochondrial };

struct TranscriptTruth {
    std::string id;
    std::string name;
    std::vector<Interval> exons;  // ascending genomic order, whatever the strand
    uint32_t length() const;      // spliced length
};

struct GeneTruth {
    std::string id;
    std::string name;
    std::string type;  // e.g. protein_coding, antisense, TR_V_gene, IG_C_gene
    std::string contig;
    char strand = '+';
    GeneKind kind = GeneKind::Ordinary;
    Interval span;
    std::vector<TranscriptTruth> transcripts;
};

struct ContigTruth {
    std::string name;
    std::string sequence;
};

struct GenomeTruth {
    std::vector<ContigTruth> contigs;
    std::vector<GeneTruth> genes;  // in GTF order: contig, then start

    const ContigTruth& contig(const std::string& name) const;  // throws std::out_of_range
    const GeneTruth& geneByName(const std::string& name) const;
    std::vector<std::string> mitochondrialContigs() const;  // {"chrM"} or empty
};

// Builds the genome in memory; the same spec always gives the same genome.
GenomeTruth simulateGenome(const GenomeSpec& spec);

// Writes the FASTA (60 bases a line) and the GTF (gene, transcript and exon lines).
void writeFasta(const GenomeTruth& genome, const std::filesystem::path& path);
void writeGtf(const GenomeTruth& genome, const std::filesystem::path& path, GtfFlavor flavor = GtfFlavor::GeneType);

struct GenomeFiles {
    std::filesystem::path fasta;
    std::filesystem::path gtf;
};

// simulateGenome, then "genome.fa" and "genes.gtf" in the folder (created when missing).
GenomeFiles writeSimulatedGenome(const GenomeSpec& spec, const std::filesystem::path& folder, GenomeTruth& truth);

// The STAR command line that indexes the files into `indexFolder` (which must exist) with the small
// suffix-array index a genome of this size needs, annotated junctions for reads of `readLength`.
std::vector<std::string> starIndexCommand(const GenomeFiles& files, const std::filesystem::path& indexFolder,
                                          uint32_t readLength = 75, uint32_t threads = 2);

// The transcript's sequence from 5' to 3' (reverse complement of the exons for a '-' gene).
std::string transcriptSequence(const GenomeTruth& genome, const GeneTruth& gene, const TranscriptTruth& transcript);

// ----- reads -----

enum class ReadSource { Exonic, Intronic, Intergenic };

struct ReadSpec {
    uint64_t seed = 7;
    uint32_t readLength = 75;
    uint32_t readsPerTranscript = 20;    // exonic reads from each transcript long enough for a read
    uint32_t intronicReadsPerGene = 0;   // reads lying wholly inside an intron of a multi-exon gene
    uint32_t intergenicReads = 0;        // reads from nuclear sequence outside every gene
    uint32_t threePrimeWindow = 0;       // >0: exonic reads start within this many bases of the 3' end
    bool antisense = false;              // reads the opposite strand of the transcript
    double substitutionRate = 0.0;       // per base
    std::vector<std::string> geneNames;  // empty: all genes
};

struct TranscriptRead {
    std::string name;  // "simread<N>"
    std::string sequence;
    std::string quality;
    ReadSource source = ReadSource::Exonic;
    std::string geneName;  // empty for intergenic reads
    std::string geneId;
    std::string transcriptId;  // empty unless exonic
    std::string contig;
    char genomicStrand = '+';      // strand the read aligns to
    std::vector<Interval> blocks;  // genomic blocks covered, ascending; several when spliced
    bool spliced() const { return blocks.size() > 1; }
    uint32_t substitutions = 0;
};

// The sense-strand exonic read of `readLength` bases starting `offset` bases into the transcript (5' to 3'),
// with the genomic blocks it covers; unnamed. std::out_of_range when it does not fit.
TranscriptRead transcriptRead(const GenomeTruth& genome, const GeneTruth& gene, const TranscriptTruth& transcript,
                              uint32_t offset, uint32_t readLength);

// Samples reads in a fixed order (genes in GTF order, then intronic, then intergenic).
std::vector<TranscriptRead> sampleReads(const GenomeTruth& genome, const ReadSpec& spec);

// Four-line FASTQ records named by the reads' names.
void writeFastq(const std::vector<TranscriptRead>& reads, const std::filesystem::path& path);

// Tab-separated truth: name, source, gene name, gene id, transcript, contig, strand, blocks (start-end;...).
void writeReadTruth(const std::vector<TranscriptRead>& reads, const std::filesystem::path& path);

// Tab-separated gene truth: id, name, type, contig, strand, start, end, kind.
void writeGeneTruth(const GenomeTruth& genome, const std::filesystem::path& path);

const char* geneKindName(GeneKind kind);
const char* readSourceName(ReadSource source);

}  // namespace simulate
