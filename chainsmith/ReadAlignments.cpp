/*
 * Reads SAM or BAM alignments of reads to contigs and counts, per contig, the accepted records and
 * the distinct molecule identifiers taken from the read names. With extension on, parseCigar cuts
 * each accepted record into aligned bases and contig-overhanging soft clips. It does the same for
 * each usable forward-strand entry of the record's SA tag. Primary CIGARs are rendered back to
 * text, so both sources go through the same text parser. The file, header and record buffer are
 * held by unique_ptr deleters, so every return or throw releases them.
 */
#include "ReadAlignments.h"

#include <htslib/sam.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "BamEndOfFile.h"
#include "ChainsmithLogger.h"
#include "Util.h"

namespace {

constexpr uint16_t SKIPPED_FLAGS = BAM_FUNMAP | BAM_FREVERSE | BAM_FSUPPLEMENTARY;  // 0x814
// An SA entry reads rname,pos,strand,CIGAR,mapQ,NM, so fewer than six fields means a malformed
// entry.
constexpr std::size_t SA_MIN_FIELDS = 6;

struct CigarOperation {
    char operation;
    uint64_t length;
};

// Caps at the largest value instead of wrapping: a = max - 1 and b = 5 give max.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::vector<CigarOperation> parseCigarText(const std::string& cigar) {
    std::vector<CigarOperation> operations;
    uint64_t length = 0;
    // Past this bound, multiplying by 10 would overflow, so the length pins at the maximum.
    constexpr uint64_t LENGTH_LIMIT = std::numeric_limits<uint64_t>::max() / 10;
    for (const char c : cigar) {
        if (c >= '0' && c <= '9') {
            const auto digit = static_cast<uint64_t>(c - '0');
            length = length > LENGTH_LIMIT ? std::numeric_limits<uint64_t>::max() : saturatingAdd(length * 10, digit);
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '=') {
            operations.push_back({c, length});
            length = 0;
        }
    }
    return operations;
}

// Up to `length` bases of the read from `position`, fewer at the read's end, none past it.
std::string readBases(const std::string& readSeq, uint64_t position, uint64_t length) {
    if (position >= readSeq.size()) return {};
    return readSeq.substr(position, length);
}

std::string decodeSequence(const bam1_t* record) {
    const uint8_t* packed = bam_get_seq(record);
    // Holds l_qseq bases; each 4-bit code is mapped to a letter through seq_nt16_str.
    std::string sequence(static_cast<std::size_t>(record->core.l_qseq), '\0');
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        sequence[i] = seq_nt16_str[bam_seqi(packed, i)];
    }
    return sequence;
}

std::string cigarText(const bam1_t* record) {
    // Indexed by the 4-bit operation code, so codes past 9 print '?'.
    static constexpr char CIGAR_CODES[] = "MIDNSHP=XB??????";
    const uint32_t* cigar = bam_get_cigar(record);
    std::string text;
    for (uint32_t i = 0; i < record->core.n_cigar; ++i) {
        text += std::to_string(bam_cigar_oplen(cigar[i]));
        text += CIGAR_CODES[bam_cigar_op(cigar[i])];
    }
    return text;
}

// A decimal signed 32-bit number as strtol reads it (leading blanks and a sign allowed, stops at
// the first non-digit); nothing when no digit is read or the value is out of range.
std::optional<int32_t> parsePosition(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    // long may be wider than 32 bits, hence the explicit range test; errno is cleared above so
    // that ERANGE comes from this call.
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

// With extension on, each forward-strand entry of the SA tag becomes an alignment record of the
// contig it names. Entries that are malformed, on the other strand, name an unknown contig or
// a position below 1 are skipped.
void addSplitAlignments(const bam1_t* record, sam_hdr_t* header, const std::string& readName,
                        const std::string& readSeq, ContigMap& contigs) {
    const uint8_t* tag = bam_aux_get(record, "SA");
    if (tag == nullptr) return;
    const char* value = bam_aux2Z(tag);
    if (value == nullptr) return;
    for (const std::string& piece : strSplit(value, ';')) {
        if (piece.empty()) continue;
        const std::vector<std::string> fields = strSplit(piece, ',');
        // The third field is the strand, and only '+' entries are used.
        if (fields.size() < SA_MIN_FIELDS || fields[2] != "+") continue;
        const std::optional<int32_t> position = parsePosition(fields[1]);
        // SA positions are 1-based, and a position below 1 is dropped, so the subtraction below
        // cannot go negative.
        if (!position || *position < 1) continue;
        const int tid = sam_hdr_name2tid(header, fields[0].c_str());
        if (tid < 0) continue;
        const uint64_t contigLength = sam_hdr_tid2len(header, tid);
        // Indexing by the header's name creates the contig's entry if it is absent; only the
        // alignment is added, and numReads and moleculeIds stay untouched.
        contigs[sam_hdr_tid2name(header, tid)].alignments.push_back(
            parseCigar(readName, readSeq, static_cast<uint64_t>(*position - 1), fields[3], contigLength));
    }
}

void addRecord(const bam1_t* record, sam_hdr_t* header, ContigMap& contigs, bool extend) {
    if ((record->core.flag & SKIPPED_FLAGS) != 0) return;
    const std::string readName = bam_get_qname(record);
    // The read name needs at least three comma-separated fields, and the third is the molecule
    // identifier.
    const std::vector<std::string> fields = strSplit(readName, ',');
    if (fields.size() < 3) {
        chainsmithLogger().warning("Skipping record with malformed qname: %s", readName.c_str());
        return;
    }
    // A negative tid means the record names no contig, and such a record is neither counted nor
    // kept.
    const char* contigName = record->core.tid < 0 ? nullptr : sam_hdr_tid2name(header, record->core.tid);
    if (contigName == nullptr) return;
    ContigInfo& contig = contigs[contigName];
    ++contig.numReads;
    // The set holds each identifier once, so its size is the count of distinct molecules.
    contig.moleculeIds.insert(fields[2]);
    if (!extend) return;

    const std::string readSeq = decodeSequence(record);
    const uint64_t contigLength = sam_hdr_tid2len(header, record->core.tid);
    // core.pos is already 0-based, unlike the SA positions.
    contig.alignments.push_back(
        parseCigar(readName, readSeq, static_cast<uint64_t>(record->core.pos), cigarText(record), contigLength));
    addSplitAlignments(record, header, readName, readSeq, contigs);
}

struct HtsFileCloser {
    void operator()(htsFile* file) const { hts_close(file); }
};
struct HeaderDestroyer {
    void operator()(sam_hdr_t* header) const { sam_hdr_destroy(header); }
};
struct RecordDestroyer {
    void operator()(bam1_t* record) const { bam_destroy1(record); }
};

}  // namespace

ContigAlnRecord parseCigar(const std::string& readName, const std::string& readSeq, uint64_t refStart,
                           const std::string& cigar, uint64_t contigLength) {
    ContigAlnRecord result{readName, "", "", ""};
    const std::vector<CigarOperation> operations = parseCigarText(cigar);
    // Empty or digit-only CIGAR text yields no operations and leaves only the read name.
    if (operations.empty()) return result;

    uint64_t readPosition = 0;
    uint64_t contigPosition = refStart;
    std::size_t first = 0;
    // A leading clip is always stepped over on the read, but it is kept as leftClip only when the
    // alignment starts at contig position 0.
    if (operations.front().operation == 'S') {
        if (refStart == 0) result.leftClip = readBases(readSeq, 0, operations.front().length);
        readPosition = operations.front().length;
        first = 1;
    }
    // Example: refStart 0, "5S90M3S", contig length 90 and a 98-base read give leftClip = bases
    // 0–4 and alignedSeq = bases 5–94; contigPosition ends at 90, so rightClip = bases 95–97.
    for (std::size_t i = first; i < operations.size(); ++i) {
        const auto [operation, length] = operations[i];
        switch (operation) {
            case 'M':
            case '=':
            case 'X':
                result.alignedSeq += readBases(readSeq, readPosition, length);
                readPosition = saturatingAdd(readPosition, length);
                contigPosition = saturatingAdd(contigPosition, length);
                break;
            case 'I':
                result.alignedSeq += readBases(readSeq, readPosition, length);
                readPosition = saturatingAdd(readPosition, length);
                break;
            case 'D':
            case 'N':
                contigPosition = saturatingAdd(contigPosition, length);
                break;
            case 'S':
                // A soft clip counts as the right overhang only when it is the last operation and
                // the matched part ended exactly at the contig's length.
                if (i + 1 == operations.size() && contigPosition == contigLength) {
                    result.rightClip = readBases(readSeq, readPosition, length);
                }
                break;
            // H, P and any other operation move neither position.
            default:
                break;
        }
    }
    return result;
}

void parseBam(const std::string& path, ContigMap& contigs, bool extend) {
    Logger& logger = chainsmithLogger();
    std::unique_ptr<htsFile, HtsFileCloser> file(hts_open(path.c_str(), "r"));
    if (!file) {
        // A missing file leaves the contigs without reads; a file that is there but cannot be read is damaged.
        if (std::filesystem::exists(path)) throw std::runtime_error("Failed to open file: " + path);
        logger.error("Failed to open file: %s", path.c_str());
        return;
    }
    std::unique_ptr<sam_hdr_t, HeaderDestroyer> header(sam_hdr_read(file.get()));
    if (!header) throw std::runtime_error("Failed to parse header for file: " + path);
    // Checked before any record is read, so a truncated BAM fails before anything is counted.
    if (bamEndOfFileMissing(file.get())) throw std::runtime_error(truncatedBamMessage(path));
    std::unique_ptr<bam1_t, RecordDestroyer> record(bam_init1());
    if (!record) {
        logger.error("Failed to init alignment record");
        return;
    }
    int status = 0;
    // sam_read1 returns -1 at a clean end and less than -1 on a read error.
    while ((status = sam_read1(file.get(), header.get(), record.get())) >= 0) {
        addRecord(record.get(), header.get(), contigs, extend);
    }
    if (status < -1) throw std::runtime_error("Failed to read alignment record from file: " + path);
}
