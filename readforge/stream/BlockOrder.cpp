/*
 * Restores a fixed output order for annotated record blocks that arrive from many threads.
 * First-pass blocks are keyed by (file, chunk sequence, part) in a map. They are released to the
 * caller's list as soon as the next expected key is present, and that key advances at each part,
 * chunk end and file end. Blocks without a position are split into R2/R1 record pairs. When these
 * exceed the memory bound, they are sorted and written as a Run to an unlinked temporary file.
 * takeLateSorted, called after the last add, either sorts what remains in memory or spills it and
 * k-way merges all runs, handing out pieces in sorted order.
 */
#include "BlockOrder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <queue>
#include <stdexcept>
#include <string_view>

namespace {

// The four-line records of a FASTQ text, as views into it.
std::vector<std::string_view> fastqRecords(const std::string& text) {
    std::vector<std::string_view> records;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        // A record ends at its fourth newline. Text that stops mid-record throws rather than
        // yielding a partial view, and an empty text gives no records.
        for (int line = 0; line < 4; ++line) {
            const size_t newline = text.find('\n', end);
            if (newline == std::string::npos) {
                throw std::logic_error("An annotated record text does not end with a whole FASTQ record");
            }
            end = newline + 1;
        }
        records.emplace_back(text.data() + start, end - start);
        start = end;
    }
    return records;
}

}  // namespace

// Both texts go into one owned string, so a record is a single allocation; r2Size marks where R1
// begins.
BlockOrder::LateRecord::LateRecord(std::string_view r2Text, std::string_view r1Text) : r2Size(r2Text.size()) {
    texts.reserve(r2Text.size() + r1Text.size());
    texts.append(r2Text).append(r1Text);
}

// Lexicographic on R2 text, then R1 text. takeMerged compares runs by the same key, so spilled and
// in-memory orders agree.
bool BlockOrder::LateRecord::operator<(const LateRecord& other) const {
    return std::pair(r2(), r1()) < std::pair(other.r2(), other.r1());
}

// One sorted run of records set aside in an unnamed temporary file: each record as the lengths of its R2 and R1
// texts followed by the texts.
class BlockOrder::Run {
public:
    Run(const std::string& spillFolder, const std::vector<LateRecord>& records) {
        const std::string folder = std::filesystem::absolute(spillFolder).lexically_normal().string();
        std::string name = folder + "/.late_records_XXXXXX";
        // mkstemp fills in the XXXXXX and opens the file. Unlinking it right away leaves it
        // reachable only through the descriptor, so it disappears when closed.
        const int descriptor = mkstemp(name.data());
        if (descriptor < 0) {
            throw std::runtime_error("Cannot create a temporary file in " + folder +
                                     " for the records of the later passes: " + std::strerror(errno));
        }
        unlink(name.c_str());
        _file = fdopen(descriptor, "w+b");
        if (_file == nullptr) {
            close(descriptor);
            throw std::runtime_error("Cannot open a temporary file in " + folder + ": " + std::strerror(errno));
        }
        for (const LateRecord& record : records) {
            const std::string_view r2 = record.r2();
            const std::string_view r1 = record.r1();
            // A fixed header of two 64-bit lengths in host byte order, read back by next() in the
            // same process.
            const uint64_t lengths[2] = {r2.size(), r1.size()};
            std::fwrite(lengths, sizeof lengths, 1, _file);
            // An empty text (the R1 text without paired-end output) may have no storage at all.
            if (!r2.empty()) std::fwrite(r2.data(), 1, r2.size(), _file);
            if (!r1.empty()) std::fwrite(r1.data(), 1, r1.size(), _file);
        }
        // Errors from the buffered fwrite calls surface at the flush. errno is saved before fclose
        // can change it.
        if (std::fflush(_file) != 0 || std::ferror(_file) != 0) {
            const int error = errno;
            std::fclose(_file);
            throw std::runtime_error("Cannot write the records of the later passes to a temporary file in " + folder +
                                     ": " + std::strerror(error));
        }
        // Rewinds so the first next() reads the first record.
        std::rewind(_file);
    }
    ~Run() { std::fclose(_file); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Reads the next record; false at the end of the run.
    bool next() {
        uint64_t lengths[2];
        if (std::fread(lengths, sizeof lengths, 1, _file) != 1) {
            if (std::ferror(_file) != 0) throw std::runtime_error("Cannot read back the records of the later passes");
            return false;
        }
        // A clean end at a header boundary returns false above; a header whose texts are cut short
        // is an error.
        r2.resize(lengths[0]);
        r1.resize(lengths[1]);
        if (std::fread(r2.data(), 1, r2.size(), _file) != r2.size() ||
            std::fread(r1.data(), 1, r1.size(), _file) != r1.size()) {
            throw std::runtime_error("The records of the later passes set aside in a temporary file end short");
        }
        return true;
    }

    std::string r2;
    std::string r1;

private:
    std::FILE* _file = nullptr;
};

BlockOrder::BlockOrder(uint32_t inputFiles, std::string spillFolder, size_t lateMemoryBytes, size_t latePieceBytes)
    : _files(inputFiles),
      _spillFolder(std::move(spillFolder)),
      _lateMemoryBytes(lateMemoryBytes),
      _latePieceBytes(latePieceBytes) {}

BlockOrder::~BlockOrder() = default;

void BlockOrder::add(RecordBlock&& block, std::vector<RecordPair>& ready) {
    if (!block.position) {
        addLate(std::move(block.texts));
        // The bound covers the record texts and the list that holds them.
        if (_lateBytes + _late.capacity() * sizeof(LateRecord) > _lateMemoryBytes) {
            spillLate();
        }
        return;
    }
    const ChunkPosition& position = *block.position;
    // Only the last part of a chunk that is also the file's last chunk marks the file's end.
    _held.emplace(std::make_tuple(position.file, position.sequence, block.part),
                  Held{std::move(block.texts), block.chunkEnd, block.chunkEnd && position.last});
    release(ready);
}

// After part 2 of chunk 5 of file 0 ends its chunk, the next key looked for is (0,6,0); after a
// file end it is (1,0,0). The loop stops at the first gap, and later blocks stay held.
void BlockOrder::release(std::vector<RecordPair>& ready) {
    while (true) {
        const auto next = _held.find({_nextFile, _nextSequence, _nextPart});
        if (next == _held.end()) {
            return;
        }
        Held held = std::move(next->second);
        _held.erase(next);
        ready.push_back(std::move(held.texts));
        if (held.fileEnd) {
            ++_nextFile;
            _nextSequence = 0;
            _nextPart = 0;
        } else if (held.chunkEnd) {
            ++_nextSequence;
            _nextPart = 0;
        } else {
            ++_nextPart;
        }
    }
}

void BlockOrder::addLate(RecordPair texts) {
    const std::vector<std::string_view> r2 = fastqRecords(texts.second);
    const std::vector<std::string_view> r1 = fastqRecords(texts.first);
    // R1 records are paired to R2 records by index. An empty R1 text (no paired-end output) is
    // accepted with any number of R2 records.
    if (!r1.empty() && r1.size() != r2.size()) {
        throw std::logic_error("An annotated block holds different numbers of R1 and R2 records");
    }
    for (size_t i = 0; i < r2.size(); ++i) {
        _late.emplace_back(r2[i], r1.empty() ? std::string_view() : r1[i]);
        _lateBytes += _late.back().texts.size();
    }
}

// The whole in-memory list becomes one sorted run. Assigning an empty vector then frees its
// capacity, which the memory bound also counts.
void BlockOrder::spillLate() {
    std::sort(_late.begin(), _late.end());
    _runs.push_back(std::make_unique<Run>(_spillFolder, _late));
    _late = {};
    _lateBytes = 0;
}

bool BlockOrder::takeLateSorted(RecordPair& piece) {
    // Cleared first, so a false return leaves the piece empty.
    piece = RecordPair();
    // The first call decides the source. With no runs, everything is sorted in memory and served
    // by takeHeld. Otherwise the remainder is spilled too, so every record comes from the merge.
    if (!_lateTaken) {
        _lateTaken = true;
        if (_runs.empty()) {
            std::sort(_late.begin(), _late.end());
        } else {
            if (!_late.empty()) {
                spillLate();
            }
            // Each run stands at its first record; an empty one is closed.
            std::erase_if(_runs, [](const std::unique_ptr<Run>& run) { return !run->next(); });
        }
    }
    return _runs.empty() ? takeHeld(piece) : takeMerged(piece);
}

bool BlockOrder::takeHeld(RecordPair& piece) {
    // Each record leaves memory as it goes into the piece, so the records and the piece never hold the same text.
    while (_nextLate < _late.size() && piece.first.size() + piece.second.size() < _latePieceBytes) {
        LateRecord& record = _late[_nextLate++];
        piece.second.append(record.r2());
        piece.first.append(record.r1());
        _lateBytes -= record.texts.size();
        std::string().swap(record.texts);
    }
    // Once every record is taken, the emptied list and its storage are released.
    if (_nextLate == _late.size()) {
        _late = {};
        _nextLate = 0;
    }
    return !piece.second.empty();
}

bool BlockOrder::takeMerged(RecordPair& piece) {
    // priority_queue keeps its largest element on top, so the comparison is reversed to bring the
    // run with the smallest current record to the top.
    const auto after = [this](size_t a, size_t b) {
        return std::tie(_runs[a]->r2, _runs[a]->r1) > std::tie(_runs[b]->r2, _runs[b]->r1);
    };
    // The heap is rebuilt on each call from the runs still open, each standing at its next unsent
    // record.
    std::priority_queue<size_t, std::vector<size_t>, decltype(after)> heads(after);
    for (size_t i = 0; i < _runs.size(); ++i) {
        heads.push(i);
    }
    while (!heads.empty() && piece.second.size() + piece.first.size() < _latePieceBytes) {
        const size_t smallest = heads.top();
        heads.pop();
        Run& run = *_runs[smallest];
        piece.second.append(run.r2);
        piece.first.append(run.r1);
        // A run that reaches its end leaves the heap.
        if (run.next()) {
            heads.push(smallest);
        }
    }
    // The runs read to their end are closed; the others keep their current record for the next piece.
    std::vector<size_t> unfinished;
    for (; !heads.empty(); heads.pop()) {
        unfinished.push_back(heads.top());
    }
    // Only unfinished runs are kept. Dropping the others destroys them, and ~Run closes their
    // files.
    std::vector<std::unique_ptr<Run>> open;
    for (const size_t index : unfinished) {
        open.push_back(std::move(_runs[index]));
    }
    _runs = std::move(open);
    return !piece.second.empty();
}
