/*
 * Reads alignment groups, all records sharing a read name up to the count in their NH tag, from an
 * open BAM into chunks, and frees or recycles those records afterwards. FragmentInput carries the
 * state between calls: a record read past the end of a group waits in `pending`, and recycled
 * records in `spare` are read into again. Each chunk is filled while gReadSemaphore is held.
 * Records are also written out in BAM's binary layout, and tags, CIGAR statistics and the read's
 * bases and qualities can be read back in sequencing orientation.
 */
#include "BamRecords.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "Constants.h"
#include "GenemeterState.h"

namespace {

// The budget falls by the chunk's size after each group, so from an empty chunk it drops by 1, 2,
// 3 and so on. After 446 groups 99681 has been taken and 319 is left; the 447th group takes it
// below zero and ends the chunk.
constexpr long CHUNK_BUDGET = 100000;
// Indexed by the operation code of a CIGAR entry. sizeof counts the closing null, so the bound in
// cigarLetter is 10.
constexpr char CIGAR_LETTERS[] = "MIDNSHP=XB";

// The next record of the fragment, or null with the read result when the input has ended.
bam1_t* nextRecord(FragmentInput& input, int& result) {
    // A record held back from the previous group comes first, without a new read, and `result`
    // keeps its earlier value.
    if (input.pending != nullptr) {
        bam1_t* record = input.pending;
        input.pending = nullptr;
        return record;
    }
    bam1_t* record = nullptr;
    // A recycled record is reused if there is one; otherwise a new one is allocated, and a failed
    // allocation ends the input with -4, which the caller reports as an error.
    if (!input.spare.empty()) {
        record = input.spare.back();
        input.spare.pop_back();
    } else {
        record = bam_init1();
    }
    if (record == nullptr) {
        result = -4;
        return nullptr;
    }
    // sam_read1 gives -1 at a clean end of file and lower values on a damaged input; in both cases
    // the unused record is freed.
    result = sam_read1(input.file, input.header, record);
    if (result < 0) {
        bam_destroy1(record);
        return nullptr;
    }
    return record;
}

int64_t numberOfAlignments(const bam1_t* record, const std::string& path) {
    const uint8_t* tag = bam_aux_get(record, TAG_NUMBER_ALIGNMENTS);
    // A record without NH counts as one alignment and forms a group of its own, while the run is
    // failed through the termination state.
    if (tag == nullptr) {
        TERMINATE_STATE.report("BAM record without an NH tag" + (path.empty() ? std::string() : " in " + path) + ": " +
                               bam_get_qname(record));
        return 1;
    }
    // An NH of 0 or less leaves the caller's loop empty, so the group holds just the first record.
    return bam_aux2i(tag);
}

char cigarLetter(uint32_t operation) {
    const uint32_t code = bam_cigar_op(operation);
    return code < sizeof(CIGAR_LETTERS) - 1 ? CIGAR_LETTERS[code] : '?';
}

}  // namespace

FragmentInput::~FragmentInput() {
    if (pending != nullptr) bam_destroy1(pending);
    destroyBamRecords(spare);
}

void readAlignedReadsChunk(Chunk& chunk, FragmentInput& input) {
    // The gate is held until the chunk is complete, so every sam_read1 call for this chunk runs
    // under it.
    SemaphoreGuard gate(gReadSemaphore);
    long budget = CHUNK_BUDGET;
    int result = 0;
    while (true) {
        bam1_t* first = nextRecord(input, result);
        if (first == nullptr) break;
        AlignmentGroup group{first};
        const int64_t alignments = numberOfAlignments(first, input.path);
        // Reads up to NH - 1 more records. For example, NH 3 reads two more unless the input ends
        // or a new name appears first.
        for (int64_t k = 1; k < alignments; ++k) {
            bam1_t* next = nextRecord(input, result);
            if (next == nullptr) break;
            // The aligner writes all records of a read together: a new name starts the next read.
            if (std::strcmp(bam_get_qname(next), bam_get_qname(first)) != 0) {
                // The record of the next read is kept, not freed, so the next group starts with
                // it.
                input.pending = next;
                break;
            }
            group.push_back(next);
        }
        // A group cut short by the end of the input or by a name change is still pushed.
        chunk.push_back(std::move(group));
        budget -= static_cast<long>(chunk.size());
        // This check comes before the budget check, so an input that has ended always gets the end
        // marker below, even when the chunk is also full.
        if (result < 0) break;
        // Leaving here adds no end marker, because the input continues.
        if (budget <= 0) return;
    }
    // Any ending other than a clean end of file fails the run; the end marker is appended either
    // way, so the consumer stops.
    if (result != -1) {
        TERMINATE_STATE.report(input.path.empty() ? "Unexpected error in input BAM file."
                                                  : "Unexpected error in input BAM file " + input.path +
                                                        ": it is damaged or truncated");
    }
    chunk.emplace_back();
}

void freeVectorBamRecords(Chunk& chunk) {
    for (AlignmentGroup& group : chunk) {
        for (auto it = group.rbegin(); it != group.rend(); ++it) {
            bam_destroy1(*it);
            *it = nullptr;
        }
    }
    chunk.clear();
    chunk.shrink_to_fit();
}

void recycleBamRecords(Chunk& chunk, std::vector<bam1_t*>& spare) {
    for (AlignmentGroup& group : chunk) {
        // The pointers move to `spare`, and nextRecord pops them from its back. An end-marker
        // group adds nothing.
        spare.insert(spare.end(), group.begin(), group.end());
        group.clear();
    }
    chunk.clear();
}

void destroyBamRecords(std::vector<bam1_t*>& records) {
    for (bam1_t* record : records) bam_destroy1(record);
    records.clear();
}

namespace {

void appendBytes(std::string& out, const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }

// Writes the least significant byte first, which is BAM's little-endian order on any host.
void appendUint32(std::string& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    out.append(bytes, 4);
}

}  // namespace

bool appendBamRecord(std::string& out, const bam1_t* record) {
    const bam1_core_t& core = record->core;
    // l_qname counts the name, its null and l_extranul padding nulls, while BAM stores a single
    // null. For example, l_qname 8 with l_extranul 2 gives 6. The stored length field is one byte,
    // hence the limit of 255.
    const uint32_t nameLength = core.l_qname - core.l_extranul;
    if (nameLength > 255 || core.pos > INT32_MAX || core.mpos > INT32_MAX || core.isize < INT32_MIN ||
        core.isize > INT32_MAX) {
        return false;
    }
    const bool longCigar = core.n_cigar > 0xffff;
    // A long CIGAR moves into the CG tag (4 bytes of tag and type, 4 of count); two stand-in
    // operations take its place.
    const uint32_t cigarBytes = core.n_cigar * 4;
    const uint32_t blockLength = record->l_data - core.l_extranul + 32 + (longCigar ? 16 : 0);
    appendUint32(out, blockLength);
    appendUint32(out, static_cast<uint32_t>(core.tid));
    appendUint32(out, static_cast<uint32_t>(core.pos));
    appendUint32(out, static_cast<uint32_t>(core.bin) << 16 | static_cast<uint32_t>(core.qual) << 8 | nameLength);
    appendUint32(out, static_cast<uint32_t>(core.flag) << 16 | (longCigar ? 2 : core.n_cigar));
    appendUint32(out, static_cast<uint32_t>(core.l_qseq));
    appendUint32(out, static_cast<uint32_t>(core.mtid));
    appendUint32(out, static_cast<uint32_t>(core.mpos));
    appendUint32(out, static_cast<uint32_t>(core.isize));
    appendBytes(out, record->data, nameLength);
    if (!longCigar) {
        appendBytes(out, record->data + core.l_qname, record->l_data - core.l_qname);
        return true;
    }
    const uint32_t* cigar = bam_get_cigar(record);
    appendUint32(out, static_cast<uint32_t>(core.l_qseq) << 4 | BAM_CSOFT_CLIP);
    appendUint32(out,
                 static_cast<uint32_t>(bam_cigar2rlen(static_cast<int>(core.n_cigar), cigar)) << 4 | BAM_CREF_SKIP);
    const uint8_t* afterCigar = record->data + core.l_qname + cigarBytes;
    appendBytes(out, afterCigar, record->data + record->l_data - afterCigar);
    appendBytes(out, "CGBI", 4);
    appendUint32(out, core.n_cigar);
    appendBytes(out, cigar, cigarBytes);
    return true;
}

std::string getStringTag(const bam1_t* record, const char tag[2]) {
    const uint8_t* data = bam_aux_get(record, tag);
    // A missing tag, a tag that is not text and an empty text value all give an empty string.
    if (data == nullptr) return {};
    const char* text = bam_aux2Z(data);
    return text == nullptr ? std::string() : std::string(text);
}

void setStringTag(bam1_t* record, const char tag[2], const std::string& value) {
    // htslib updates text tags only: a tag of another type under the same name is removed first.
    uint8_t* existing = bam_aux_get(record, tag);
    // Short-circuits: a missing tag or a Z tag goes straight to the update. A failed delete skips
    // the update and fails the run.
    const bool cleared = existing == nullptr || *existing == 'Z' || bam_aux_del(record, existing) == 0;
    // The length passed includes the terminating null.
    if (cleared && bam_aux_update_str(record, tag, static_cast<int>(value.size() + 1), value.c_str()) == 0) return;
    TERMINATE_STATE.report("Failed to set the " + std::string(tag, 2) + " tag of BAM record: " + bam_get_qname(record));
}

bool bamCigarContains(const bam1_t* record, char operation) {
    const uint32_t* cigar = bam_get_cigar(record);
    for (uint32_t i = record->core.n_cigar; i > 0; --i) {
        if (cigarLetter(cigar[i - 1]) == operation) return true;
    }
    return false;
}

uint32_t bamCigarOperationSum(const bam1_t* record, char operation) {
    const uint32_t* cigar = bam_get_cigar(record);
    uint32_t sum = 0;
    // Adds the lengths of every operation with that letter: for 10M500N20M, 'M' gives 30 and 'N'
    // gives 500.
    for (uint32_t i = 0; i < record->core.n_cigar; ++i) {
        if (cigarLetter(cigar[i]) == operation) sum += bam_cigar_oplen(cigar[i]);
    }
    return sum;
}

std::string getForwardSequenceString(const bam1_t* record) {
    // A null record, or one without stored bases, gives an empty string.
    if (record == nullptr || record->core.l_qseq <= 0) return {};
    const bool reverse = bam_is_rev(record);
    // On the reverse strand each base is complemented as it is read, and the string is then
    // reversed.
    const char* letters = reverse ? SEQUENCE_CHAR_COMP : SEQUENCE_CHAR;
    const uint8_t* bases = bam_get_seq(record);
    std::string sequence(static_cast<size_t>(record->core.l_qseq), 'N');
    for (int32_t i = 0; i < record->core.l_qseq; ++i) sequence[i] = letters[bam_seqi(bases, i)];
    if (reverse) std::reverse(sequence.begin(), sequence.end());
    return sequence;
}

std::string getForwardQualityString(const bam1_t* record) {
    if (record == nullptr || record->core.l_qseq < 1) return {};
    const uint8_t* qualities = bam_get_qual(record);
    std::string text(static_cast<size_t>(record->core.l_qseq), '~');
    for (int32_t i = 0; i < record->core.l_qseq; ++i) {
        // Qualities of 93 and above stay '~' (93 + 33 = 126), and so does 255. Lower ones become
        // Phred+33, for example 30 gives '?'.
        if (qualities[i] < 93) text[i] = static_cast<char>(qualities[i] + 33);
    }
    if (bam_is_rev(record)) std::reverse(text.begin(), text.end());
    return text;
}

// A read shorter than 12 bases gives all its bases, and an empty read gives an empty string.
std::string extractEpitagUMI(const bam1_t* record) { return getForwardSequenceString(record).substr(0, 12); }

void addCellUmiBamTags(AlignmentGroup& group, const std::string& cellIndex, const std::string& umi) {
    // Every record of the group gets the same two text tags; a failure on any one of them fails
    // the run through setStringTag.
    for (bam1_t* record : group) {
        setStringTag(record, TAG_CL_NAME.c_str(), cellIndex);
        setStringTag(record, TAG_UMI_NAME.c_str(), umi);
    }
}
