#pragma once

// Reference inputs of a run built from a simulated genome: a reference archive (gzip tar of one
// top folder holding the annotation and the aligner indexes) and a targeted panel (amplicons of
// the genome's transcripts plus Epitag sequences), with reads drawn from known panel records.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimulateGenome.h"

namespace simulate {

struct ReferenceArchiveSpec {
    GenomeSpec genome;
    std::string topFolder;              // the archive's single top-level folder
    std::string gtfName = "genes.gtf";  // name of the annotation inside it
    bool starIndex = true;              // "star_index", STAR with --genomeSAindexNbases 7
    bool bwaIndex = true;               // "bwa-mem2_index", bwa index of the genome
    bool mitochondrialContigs = true;   // "mitochondrial_contigs.txt"
    bool genomeFasta = true;            // bgzipped "genome.fasta.gz"
    bool motifs = true;                 // "motifs.pfm"
};

struct ReferenceArchive {
    std::filesystem::path archive;  // "<folder>/reference.tar.gz"
    std::filesystem::path top;      // the unpacked top folder it was made from, under "<folder>/source"
    GenomeTruth truth;
};

// Builds the top folder under `folder`/source and packs it (tar through pigz) into `folder`/reference.tar.gz.
ReferenceArchive buildReferenceArchive(const ReferenceArchiveSpec& spec, const std::filesystem::path& folder);

struct PanelSpec {
    uint64_t seed = 5;
    GenomeSpec genome;
    uint32_t ampliconsPerGene = 2;  // "GENE|amplicon_1", ... from separate stretches of each gene's first transcript
                                    // (genes without an antisense or overlapping partner)
    uint32_t ampliconLength = 200;
    uint32_t epitags = 4;  // "EPI<k>|pAbO"; the first is written without its suffix
    uint32_t epitagLength = 60;
};

struct PanelRecord {
    std::string id;
    std::string seq;
};

struct Panel {
    std::vector<PanelRecord> amplicons;
    std::vector<PanelRecord> epitags;  // ids as written to the Epitag FASTA
};

Panel simulatePanel(const PanelSpec& spec);
// FASTA, 60 bases a line.
void writePanelFasta(const std::vector<PanelRecord>& records, const std::filesystem::path& path);

struct PanelRead {
    std::string name;  // "panelread<N>"
    std::string sequence;
    std::string record;   // id of the record it was drawn from
    uint32_t offset = 0;  // 0-based start in that record
};

// `perRecord` reads of `length` bases from the sense strand of every record at least that long.
std::vector<PanelRead> samplePanelReads(const std::vector<PanelRecord>& records, uint32_t perRecord, uint32_t length,
                                        uint64_t seed);
void writePanelReadsFastq(const std::vector<PanelRead>& reads, const std::filesystem::path& path);

}  // namespace simulate
