#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// One read's alignment to one contig, cut into the parts consensus building uses.
struct ContigAlnRecord {
    std::string readName;    // the whole read name, commas and all
    std::string alignedSeq;  // read bases consumed by M, =, X and I operations, in read order
    std::string leftClip;    // leading soft clip, kept only when the alignment starts at contig position 0
    std::string rightClip;   // trailing soft clip, kept only when the alignment ends at the contig's last base
};

struct ContigInfo {
    std::string sequence;                         // bases as the contig FASTA gives them
    uint64_t numReads = 0;                        // accepted alignment records of this contig
    std::unordered_set<std::string> moleculeIds;  // distinct molecule identifiers among them
    std::vector<ContigAlnRecord> alignments;      // kept only when contig extension is on
};

// Contig name -> record. Unordered: every user that needs an order sorts.
using ContigMap = std::unordered_map<std::string, ContigInfo>;

// Reads a plain or gzip-compressed contig FASTA into one record per distinct name (the last
// record of a repeated name wins). Throws std::runtime_error naming the file, and the cause when
// the file cannot be opened, when it cannot be opened or read to its end.
ContigMap parseFasta(const std::string& path);
