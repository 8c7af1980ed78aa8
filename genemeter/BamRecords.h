#pragma once

#include <htslib/sam.h>

#include <cstdint>
#include <string>
#include <vector>

// All records of one read, in input order; the group owns its records.
using AlignmentGroup = std::vector<bam1_t*>;
// Alignment groups in input order; an empty group marks the end of the input.
using Chunk = std::vector<AlignmentGroup>;

// One open BAM fragment being read chunk by chunk. A record that turned out to belong to the
// next read while a group was being filled waits in `pending`.
struct FragmentInput {
    std::string path;  // named in the failure of a damaged input
    htsFile* file = nullptr;
    sam_hdr_t* header = nullptr;
    bam1_t* pending = nullptr;
    // Records of earlier chunks, read into again instead of allocating new ones.
    std::vector<bam1_t*> spare;

    FragmentInput() = default;
    FragmentInput(const FragmentInput&) = delete;
    FragmentInput& operator=(const FragmentInput&) = delete;
    ~FragmentInput();
};

// Appends alignment groups to the chunk under the read gate; ends the chunk after a budget of
// groups, or with the end marker when the input ends (by end of file or by error).
void readAlignedReadsChunk(Chunk& chunk, FragmentInput& input);
void freeVectorBamRecords(Chunk& chunk);
// Empties the chunk, moving its records into `spare` for reuse.
void recycleBamRecords(Chunk& chunk, std::vector<bam1_t*>& spare);
void destroyBamRecords(std::vector<bam1_t*>& records);

// Appends the record in BAM's binary layout (as written into a BAM file's stream), a CIGAR of more
// than 65535 operations moved into its CG tag; false, with nothing appended, for a record that BAM
// cannot hold (a read name over 254 characters, a position beyond 2^31 - 1).
bool appendBamRecord(std::string& out, const bam1_t* record);

std::string getStringTag(const bam1_t* record, const char tag[2]);
// Sets a text tag; a tag of another type under the same name is replaced. A record that cannot
// take the tag fails the run through the termination state.
void setStringTag(bam1_t* record, const char tag[2], const std::string& value);
bool bamCigarContains(const bam1_t* record, char operation);
uint32_t bamCigarOperationSum(const bam1_t* record, char operation);
// Bases and Phred+33 qualities in the orientation in which the read was sequenced.
std::string getForwardSequenceString(const bam1_t* record);
std::string getForwardQualityString(const bam1_t* record);
// The UMI that an Epitag read carries in its first 12 bases.
std::string extractEpitagUMI(const bam1_t* record);
void addCellUmiBamTags(AlignmentGroup& group, const std::string& cellIndex, const std::string& umi);
