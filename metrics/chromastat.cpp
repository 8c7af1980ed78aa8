// chromastat: read and fragment categories of a name-grouped ATAC alignment file, printed as
// tab-separated metric lines on standard output.

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/sam.h>
#include <htslib/thread_pool.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BamEndOfFile.h"
#include "Logger.h"
#include "Util.h"

namespace {

Logger gLoggerAtac("chromastat:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);

constexpr int EXIT_BAD_ARGUMENTS = 255;
constexpr int EXIT_FAILED = 1;
constexpr std::array<int32_t, 2> TN5_SHIFT = {4, -5};
constexpr uint64_t PROGRESS_INTERVAL = 10000000;
constexpr unsigned long MAX_DECOMPRESSION_THREADS = 64;
constexpr uint8_t CONFIDENT_MAPQ = 30;
constexpr int32_t MIN_NUCLEAR_FRAGMENT = 10;
constexpr int32_t MAX_NUCLEAR_FRAGMENT = 5000;

enum Counter : size_t {
    TOTAL_CELL_LABEL_READS,
    READS_ALIGNED,
    READS_ALIGNED_CONFIDENTLY,
    READS_NUCLEAR_FRAGMENTS,
    READS_INVALID_FRAGMENTS,
    READS_MITOCHONDRIAL,
    READS_ALIGNED_NOT_CONFIDENTLY,
    READS_ALIGNED_UNIQUELY,
    READS_ALIGNED_PROPERLY_PAIRED,
    READS_UNALIGNED,
    R1_READS_ALIGNED,  // the three R1 counters, then the same three for R2
    R1_READS_ALIGNED_UNIQUELY,
    R1_READS_ALIGNED_CONFIDENTLY,
    R2_READS_ALIGNED,
    R2_READS_ALIGNED_UNIQUELY,
    R2_READS_ALIGNED_CONFIDENTLY,
    COUNTER_COUNT
};

constexpr std::array<const char*, COUNTER_COUNT> COUNTER_NAMES = {"Total_CellLabel_Reads",
                                                                  "Reads_Aligned",
                                                                  "Reads_Aligned_Confidently",
                                                                  "Reads_Nuclear_Fragments",
                                                                  "Reads_Invalid_Fragments",
                                                                  "Reads_Mitochondrial",
                                                                  "Reads_Aligned_Not_Confidently",
                                                                  "Reads_Aligned_Uniquely",
                                                                  "Reads_Aligned_Properly_Paired",
                                                                  "Reads_Unaligned",
                                                                  "R1_Reads_Aligned",
                                                                  "R1_Reads_Aligned_Uniquely",
                                                                  "R1_Reads_Aligned_Confidently",
                                                                  "R2_Reads_Aligned",
                                                                  "R2_Reads_Aligned_Uniquely",
                                                                  "R2_Reads_Aligned_Confidently"};

const char* USAGE = "Error. Run as: chromastat <qname_sorted_bam> <mito_contigs> <num_threads_Bam_decompression>\n";

struct ThreadPoolDeleter {
    void operator()(hts_tpool* pool) const { hts_tpool_destroy(pool); }
};
struct FileCloser {
    void operator()(samFile* file) const { hts_close(file); }
};
struct HeaderDeleter {
    void operator()(sam_hdr_t* header) const { sam_hdr_destroy(header); }
};
struct RecordDeleter {
    void operator()(bam1_t* record) const { bam_destroy1(record); }
};
using RecordPtr = std::unique_ptr<bam1_t, RecordDeleter>;

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A 128-bit fingerprint of a read name: two 64-bit hashes of it under different seeds. Two
// different names share one with a chance of about 2^-128, so a repeat is never reported wrongly
// in practice.
struct NameFingerprint {
    uint64_t first = 0;
    uint64_t second = 0;
    bool operator==(const NameFingerprint&) const = default;
};

uint64_t mixBits(uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

uint64_t hashName(std::string_view name, uint64_t seed) {
    uint64_t hash = mixBits(seed ^ (name.size() * 0x9e3779b97f4a7c15ULL));
    size_t offset = 0;
    for (; offset + sizeof(uint64_t) <= name.size(); offset += sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, name.data() + offset, sizeof(word));
        hash = mixBits(hash ^ word) + seed;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, name.data() + offset, name.size() - offset);
    return mixBits(hash ^ tail);
}

NameFingerprint fingerprintOf(std::string_view name) {
    return {hashName(name, 0x243f6a8885a308d3ULL), hashName(name, 0x13198a2e03707344ULL)};
}

// The names of the most recently ended read groups, as fingerprints in a ring with an open-
// addressing index over it. A name that comes back after its group ended means the input is not
// grouped by read name (sorted by position, say), which would pair every record with a stranger.
// Records of one name that follow each other directly stay allowed.
class RecentGroups {
public:
    // The number of ended groups remembered: 32 MB of fingerprints and a 16 MB index at most.
    static constexpr size_t CAPACITY = size_t{1} << 21;

    void add(const std::string& name) {
        _last = name;
        const NameFingerprint fingerprint = fingerprintOf(name);
        uint32_t position;
        if (_ring.size() < CAPACITY) {
            position = static_cast<uint32_t>(_ring.size());
            _ring.push_back(fingerprint);
            if (_ring.size() * 2 > _index.size()) rebuildIndex(_index.size() * 2);
        } else {
            position = _oldest;
            _oldest = static_cast<uint32_t>((_oldest + 1) % CAPACITY);
            eraseFromIndex(position);
            _ring[position] = fingerprint;
        }
        insertIntoIndex(position);
    }

    void refuseRepeat(const char* name) const {
        if (name == _last || !contains(fingerprintOf(name))) return;
        throw std::runtime_error(std::string("the read name ") + name +
                                 " appears again after its group of records ended: the input must be grouped by read "
                                 "name (samtools sort -n)");
    }

private:
    static constexpr uint32_t EMPTY = 0;  // index slots hold a ring position + 1

    size_t home(const NameFingerprint& fingerprint) const { return fingerprint.first & (_index.size() - 1); }
    size_t next(size_t slot) const { return (slot + 1) & (_index.size() - 1); }

    bool contains(const NameFingerprint& fingerprint) const {
        for (size_t slot = home(fingerprint); _index[slot] != EMPTY; slot = next(slot))
            if (_ring[_index[slot] - 1] == fingerprint) return true;
        return false;
    }

    void insertIntoIndex(uint32_t position) {
        size_t slot = home(_ring[position]);
        while (_index[slot] != EMPTY) slot = next(slot);
        _index[slot] = position + 1;
    }

    // Removes the slot of a ring position and shifts the later slots of its run back into the gap.
    void eraseFromIndex(uint32_t position) {
        size_t hole = home(_ring[position]);
        while (_index[hole] != position + 1) hole = next(hole);
        const size_t mask = _index.size() - 1;
        for (size_t slot = next(hole); _index[slot] != EMPTY; slot = next(slot)) {
            const size_t wanted = home(_ring[_index[slot] - 1]);
            if (((slot - wanted) & mask) >= ((slot - hole) & mask)) {
                _index[hole] = _index[slot];
                hole = slot;
            }
        }
        _index[hole] = EMPTY;
    }

    void rebuildIndex(size_t slots) {
        _index.assign(slots, EMPTY);
        for (uint32_t position = 0; position < _ring.size(); ++position) insertIntoIndex(position);
    }

    std::vector<NameFingerprint> _ring;
    std::vector<uint32_t> _index = std::vector<uint32_t>(1024, EMPTY);
    uint32_t _oldest = 0;
    std::string _last;
};

// Refuses a file whose header says it is sorted by position.
void refuseCoordinateOrder(sam_hdr_t* header, const std::string& path) {
    kstring_t order = KS_INITIALIZE;
    const bool coordinate = sam_hdr_find_tag_hd(header, "SO", &order) == 0 && std::string(order.s) == "coordinate";
    ks_free(&order);
    if (coordinate) {
        throw std::runtime_error(path +
                                 " is sorted by coordinate (@HD SO:coordinate); its records must be grouped by "
                                 "read name (samtools sort -n)");
    }
}

// Counts records and read pairs into the sixteen counters.
class AlignmentCounter {
public:
    AlignmentCounter(const sam_hdr_t* header, const std::vector<std::string>& mitoContigs) : _header(header) {
        for (const std::string& name : mitoContigs) _mitoContigs.push_back(lowerCase(name));
        for (int32_t tid = 0; tid < sam_hdr_nref(header); ++tid) _isMitoTid.push_back(isMitoName(contigName(tid)));
    }

    void add(const bam1_t* record) {
        if (++_records % PROGRESS_INTERVAL == 0) gLoggerAtac.info("Processed %lu total reads.", _records);
        const uint16_t flag = record->core.flag;
        if (flag & BAM_FSUPPLEMENTARY) return;
        const size_t side = (flag & BAM_FREAD1) ? R1_READS_ALIGNED : R2_READS_ALIGNED;
        const bool mapped = !(flag & BAM_FUNMAP);
        if (mapped) ++_counts[side];
        if ((flag & BAM_FPROPER_PAIR) && (flag & BAM_FREAD1)) ++_counts[READS_ALIGNED_PROPERLY_PAIRED];
        if (record->core.qual > 0) {
            if (mapped) ++_counts[side + 1];
            if (record->core.qual >= CONFIDENT_MAPQ) ++_counts[side + 2];
        }
        const char* name = bam_get_qname(record);
        if (!_holding || _heldName != name) {
            if (_holding) _endedGroups.add(_heldName);
            _endedGroups.refuseRepeat(name);
            if (!bam_copy1(_held.get(), record)) throw std::bad_alloc();
            _heldName = name;
            _holding = true;
            return;
        }
        classifyPair(_held.get(), record);
        // The pair is complete: a further record of the same name opens a group of its own.
        _endedGroups.add(_heldName);
        _holding = false;
        _heldName.clear();
    }

    std::array<uint64_t, COUNTER_COUNT> finish() {
        _counts[TOTAL_CELL_LABEL_READS] = _records / 2;
        return _counts;
    }

private:
    std::string contigName(int32_t tid) const {
        return tid < 0 ? std::string() : std::string(sam_hdr_tid2name(_header, tid));
    }

    bool isMitoName(const std::string& name) const {
        return std::find(_mitoContigs.begin(), _mitoContigs.end(), lowerCase(name)) != _mitoContigs.end();
    }

    bool isMito(int32_t tid) const {
        return tid < 0 || tid >= static_cast<int32_t>(_isMitoTid.size()) ? isMitoName(contigName(tid))
                                                                         : _isMitoTid[tid];
    }

    void classifyPair(const bam1_t* first, const bam1_t* second) {
        if (second->core.flag & (BAM_FUNMAP | BAM_FMUNMAP)) {
            ++_counts[READS_UNALIGNED];
            return;
        }
        ++_counts[READS_ALIGNED];
        if (first->core.qual > 0 && second->core.qual > 0) ++_counts[READS_ALIGNED_UNIQUELY];
        if (first->core.qual >= CONFIDENT_MAPQ && second->core.qual >= CONFIDENT_MAPQ) {
            ++_counts[READS_ALIGNED_CONFIDENTLY];
            ++_counts[fragmentClass(first, second)];
        } else {
            ++_counts[READS_ALIGNED_NOT_CONFIDENTLY];
        }
    }

    Counter fragmentClass(const bam1_t* first, const bam1_t* second) const {
        if (contigName(first->core.tid) != contigName(second->core.tid)) return READS_INVALID_FRAGMENTS;
        if (isMito(first->core.tid)) return READS_MITOCHONDRIAL;
        const bool firstReverse = first->core.flag & BAM_FREVERSE;
        const bool secondReverse = second->core.flag & BAM_FREVERSE;
        if (firstReverse == secondReverse) return READS_INVALID_FRAGMENTS;
        const bam1_t* forward = firstReverse ? second : first;
        const bam1_t* reverse = firstReverse ? first : second;
        const int32_t length = (static_cast<int32_t>(bam_endpos(reverse)) + TN5_SHIFT[1]) -
                               (static_cast<int32_t>(forward->core.pos) + TN5_SHIFT[0]);
        return length >= MIN_NUCLEAR_FRAGMENT && length <= MAX_NUCLEAR_FRAGMENT ? READS_NUCLEAR_FRAGMENTS
                                                                                : READS_INVALID_FRAGMENTS;
    }

    const sam_hdr_t* _header;
    std::vector<std::string> _mitoContigs;
    std::vector<bool> _isMitoTid;
    std::array<uint64_t, COUNTER_COUNT> _counts{};
    uint64_t _records = 0;
    RecordPtr _held{bam_init1()};
    std::string _heldName;
    bool _holding = false;
    RecentGroups _endedGroups;
};

// count * 100 / denominator, rounded through single precision, two decimals; 0.00 for an empty file.
std::string percentText(uint64_t count, uint64_t denominator) {
    if (denominator == 0) return "0.00";
    const float value = static_cast<float>(static_cast<double>(count) * 100.0 / static_cast<double>(denominator));
    char text[64];
    snprintf(text, sizeof(text), "%.2f", static_cast<double>(value));
    return text;
}

std::string metricsText(const std::array<uint64_t, COUNTER_COUNT>& counts) {
    const uint64_t total = counts[TOTAL_CELL_LABEL_READS];
    std::string text;
    for (size_t i = 0; i < COUNTER_COUNT; ++i) {
        const std::string name = COUNTER_NAMES[i];
        text += name + "\t" + std::to_string(counts[i]) + "\n";
        if (i == TOTAL_CELL_LABEL_READS) continue;
        const bool perRead = strStartsWith(name, "R1") || strStartsWith(name, "R2");
        text += "Pct_" + substrReplace(name, "Reads_", "", -1) + "\t" +
                percentText(counts[i], perRead ? 2 * total : total) + "\n";
    }
    return text;
}

// An htslib pool of decompression threads attached to the file; reading goes on without it when
// it cannot be made or attached.
std::unique_ptr<hts_tpool, ThreadPoolDeleter> attachThreadPool(samFile* file, unsigned long threads) {
    if (threads == 0) return nullptr;
    std::unique_ptr<hts_tpool, ThreadPoolDeleter> pool(hts_tpool_init(static_cast<int>(threads)));
    if (!pool) return nullptr;
    htsThreadPool threadPool{pool.get(), 0};
    if (hts_set_thread_pool(file, &threadPool) != 0)
        gLoggerAtac.error("Failed to set additional decompression threads for the input bam file.");
    return pool;
}

int run(const std::string& path, const std::vector<std::string>& mitoContigs, unsigned long threads) {
    // The pool is declared first so that it outlives the file that uses it.
    std::unique_ptr<hts_tpool, ThreadPoolDeleter> pool;
    std::unique_ptr<samFile, FileCloser> file(hts_open(path.c_str(), "rb"));
    if (!file) {
        gLoggerAtac.error("Failed to open %s for reading", path.c_str());
        return EXIT_FAILED;
    }
    std::unique_ptr<sam_hdr_t, HeaderDeleter> header(sam_hdr_read(file.get()));
    if (!header) {
        gLoggerAtac.error("Failed to read the header of %s", path.c_str());
        return EXIT_FAILED;
    }
    refuseCoordinateOrder(header.get(), path);
    RecordPtr record(bam_init1());
    pool = attachThreadPool(file.get(), threads);
    AlignmentCounter counter(header.get(), mitoContigs);
    gLoggerAtac.info("Starting bam iteration");
    int status = 0;
    try {
        while ((status = sam_read1(file.get(), header.get(), record.get())) >= 0) counter.add(record.get());
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
    if (status < -1 || bamEndOfFileMissing(file.get())) {
        gLoggerAtac.error("Failed reading %s: the file is damaged or truncated", path.c_str());
        return EXIT_FAILED;
    }
    gLoggerAtac.info("Done with bam iteration");
    const std::string text = metricsText(counter.finish());
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
        gLoggerAtac.error("Failed writing the metrics to standard output");
        return EXIT_FAILED;
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fputs(USAGE, stderr);
        return EXIT_BAD_ARGUMENTS;
    }
    std::vector<std::string> mitoContigs = strSplit(argv[2], ',');
    const unsigned long threads = std::min(std::strtoul(argv[3], nullptr, 0), MAX_DECOMPRESSION_THREADS);
    try {
        return run(argv[1], mitoContigs, threads);
    } catch (const std::exception& error) {
        gLoggerAtac.error("chromastat failed: %s", error.what());
    }
    return EXIT_FAILED;
}
