// chromastat: read and fragment categories of a name-grouped ATAC alignment file, printed as
// tab-separated metric lines on standard output.

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/sam.h>
#include <htslib/thread_pool.h>
#include <sys/mman.h>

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
#include "CommandHelp.h"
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

// A 128-bit fingerprint of a read name, from two differently mixed 64-bit lanes over its 8-byte
// words. Two different names share one with a chance of about 2^-128, so a repeat is never
// reported wrongly in practice.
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

NameFingerprint fingerprintOf(std::string_view name) {
    uint64_t first = 0x243f6a8885a308d3ULL ^ name.size();
    uint64_t second = 0x13198a2e03707344ULL + name.size();
    auto step = [&](uint64_t word) {
        first = (first ^ word) * 0x9e3779b97f4a7c15ULL;
        first ^= first >> 29;
        second = (second + word) * 0xd6e8feb86659fd93ULL;
        second ^= second >> 32;
    };
    size_t offset = 0;
    for (; offset + sizeof(uint64_t) <= name.size(); offset += sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, name.data() + offset, sizeof(word));
        step(word);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, name.data() + offset, name.size() - offset);
    step(tail);
    return {mixBits(first), mixBits(second ^ first)};
}

// The names of the most recently ended read groups, as fingerprints in a ring with an open-
// addressing index over it. A name that comes back after its group ended means the input is not
// grouped by read name (sorted by position, say), which would pair every record with a stranger.
// Records of one name that follow each other directly stay allowed. Each index slot holds the low
// half of the fingerprint's first word beside the ring position, so a probe reads the ring only on
// a likely match. The tables are too large for the caches, so ended groups wait in a short queue
// while their index slots are fetched; they are checked and added in order, so the queue delays
// an error by a few groups but changes nothing it finds.
class RecentGroups {
public:
    // The number of ended groups remembered; 32 MB of fingerprints and a 32 MB index.
    static constexpr uint32_t CAPACITY = uint32_t{1} << 21;

    void groupEnded(const std::string& name) {
        Pending& pending = _pending[(_pendingFirst + _pendingCount) % QUEUE_LENGTH];
        pending.name = name;
        pending.fingerprint = fingerprintOf(name);
        __builtin_prefetch(&_index[home(pending.fingerprint)]);
        if (++_pendingCount == QUEUE_LENGTH) checkAndAddOldest();
    }

    // Checks and adds the groups still waiting.
    void endOfInput() {
        while (_pendingCount > 0) checkAndAddOldest();
    }

private:
    static constexpr size_t SLOTS = size_t{2} * CAPACITY;
    static constexpr size_t MASK = SLOTS - 1;
    static constexpr uint32_t PREFETCH_DISTANCE = 16;
    static constexpr size_t QUEUE_LENGTH = 16;

    struct Pending {
        std::string name;
        NameFingerprint fingerprint;
    };

    // Throws when the oldest waiting group repeats a group that ended before it; adds it otherwise.
    void checkAndAddOldest() {
        Pending& oldest = _pending[_pendingFirst];
        if (oldest.name != _last && contains(oldest.fingerprint)) {
            throw std::runtime_error("the read name " + oldest.name +
                                     " appears again after its group of records ended: the input must be grouped by "
                                     "read name (samtools sort -n)");
        }
        add(oldest.fingerprint);
        _last.swap(oldest.name);
        _pendingFirst = (_pendingFirst + 1) % QUEUE_LENGTH;
        --_pendingCount;
    }

    void add(const NameFingerprint& fingerprint) {
        uint32_t position = _size;
        if (_size < CAPACITY) {
            ++_size;
        } else {
            position = _oldest;
            _oldest = (_oldest + 1) % CAPACITY;
            eraseFromIndex(position);
            __builtin_prefetch(&_index[home(_ring[(_oldest + PREFETCH_DISTANCE) % CAPACITY])]);
        }
        _ring[position] = fingerprint;
        insertIntoIndex(position);
    }

    // A slot: the fingerprint's low 32 bits of its first word, then the ring position + 1 (0: empty).
    static uint64_t slotOf(const NameFingerprint& fingerprint, uint32_t position) {
        return (fingerprint.first << 32) | (position + 1);
    }
    static size_t homeOfSlot(uint64_t slot) { return (slot >> 32) & MASK; }
    static uint32_t positionOfSlot(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
    static size_t home(const NameFingerprint& fingerprint) { return fingerprint.first & MASK; }

    bool contains(const NameFingerprint& fingerprint) const {
        const uint64_t tag = fingerprint.first << 32;
        for (size_t slot = home(fingerprint); _index[slot] != 0; slot = (slot + 1) & MASK) {
            if ((_index[slot] & 0xFFFFFFFF00000000ULL) == tag && _ring[positionOfSlot(_index[slot])] == fingerprint) {
                return true;
            }
        }
        return false;
    }

    void insertIntoIndex(uint32_t position) {
        size_t slot = home(_ring[position]);
        while (_index[slot] != 0) slot = (slot + 1) & MASK;
        _index[slot] = slotOf(_ring[position], position);
    }

    // Removes the slot of a ring position and shifts the later slots of its run back into the gap.
    void eraseFromIndex(uint32_t position) {
        size_t hole = home(_ring[position]);
        while (positionOfSlot(_index[hole]) != position) hole = (hole + 1) & MASK;
        for (size_t slot = (hole + 1) & MASK; _index[slot] != 0; slot = (slot + 1) & MASK) {
            if (((slot - homeOfSlot(_index[slot])) & MASK) >= ((slot - hole) & MASK)) {
                _index[hole] = _index[slot];
                hole = slot;
            }
        }
        _index[hole] = 0;
    }

    // Zeroed memory for a large table, on huge pages where the system gives them: the tables are
    // read at random, and small pages would cost a page-table walk on nearly every access.
    template <typename T>
    class Table {
    public:
        explicit Table(size_t count) : _bytes(count * sizeof(T) + HUGE_PAGE) {
            _mapping = mmap(nullptr, _bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (_mapping == MAP_FAILED) throw std::bad_alloc();
            const uintptr_t start = (reinterpret_cast<uintptr_t>(_mapping) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
            madvise(reinterpret_cast<void*>(start), count * sizeof(T), MADV_HUGEPAGE);
            _data = reinterpret_cast<T*>(start);
        }
        Table(const Table&) = delete;
        Table& operator=(const Table&) = delete;
        ~Table() { munmap(_mapping, _bytes); }
        T& operator[](size_t i) { return _data[i]; }
        const T& operator[](size_t i) const { return _data[i]; }

    private:
        static constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
        size_t _bytes;
        void* _mapping;
        T* _data;
    };

    Table<NameFingerprint> _ring{CAPACITY};
    Table<uint64_t> _index{SLOTS};
    uint32_t _size = 0;
    uint32_t _oldest = 0;
    std::string _last;
    std::array<Pending, QUEUE_LENGTH> _pending;
    size_t _pendingFirst = 0;
    size_t _pendingCount = 0;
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
            if (_holding) endHeldGroup();
            if (!bam_copy1(_held.get(), record)) throw std::bad_alloc();
            _heldName = name;
            _holding = true;
            return;
        }
        classifyPair(_held.get(), record);
        // The pair is complete: a further record of the same name opens a group of its own.
        endHeldGroup();
    }

    // Ends the last group, which no further record ended, and checks the groups still waiting.
    void endOfInput() {
        if (_holding) endHeldGroup();
        _endedGroups.endOfInput();
    }

    std::array<uint64_t, COUNTER_COUNT> finish() {
        _counts[TOTAL_CELL_LABEL_READS] = _records / 2;
        return _counts;
    }

private:
    void endHeldGroup() {
        _endedGroups.groupEnded(_heldName);
        _holding = false;
    }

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
        counter.endOfInput();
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
    if (isHelpRequest(argc, argv))
        return printHelp("Usage: chromastat <qname_sorted_bam> <mito_contigs> <num_threads_Bam_decompression>\n");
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
