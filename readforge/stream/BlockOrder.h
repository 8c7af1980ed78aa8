#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ChunkPosition.h"

// Annotated R1 record text (empty without paired-end output) and annotated R2 record text.
using RecordPair = std::pair<std::string, std::string>;

// The annotated records of valid pairs as one queue item. A block of the first pass carries the position of the
// input chunk it was made from and its part of that chunk: a chunk goes out in parts numbered from 0, the last
// of which says so (every chunk gives at least that one, empty or not). A block of a later pass (pairs whose
// cell label was recovered after the whole input was read once) carries no position.
struct RecordBlock {
    RecordPair texts;
    std::optional<ChunkPosition> position;
    uint32_t part = 0;
    bool chunkEnd = true;
};

// Puts the record blocks back in an order that depends on the input alone, whatever the thread timing: the blocks
// of the first pass in input order (file after file, chunk after chunk), then the records of the later passes,
// sorted by their text (R2 record, then R1 record), since those passes take the pairs in no fixed order.
// The records of the later passes wait for the end of the input, one pair of records at a time: beyond
// `lateMemoryBytes` of them, they are sorted into runs in unnamed temporary files of `spillFolder` (gone with the
// process whatever its end), merged at the end. They are handed out in pieces of about `latePieceBytes`; a record
// held in memory is let go as it goes into a piece, so that bound and one piece are all that the late records take.
class BlockOrder {
public:
    static constexpr size_t DEFAULT_LATE_MEMORY_BYTES = size_t{256} << 20;
    static constexpr size_t LATE_PIECE_BYTES = size_t{4} << 20;

    explicit BlockOrder(uint32_t inputFiles, std::string spillFolder = ".",
                        size_t lateMemoryBytes = DEFAULT_LATE_MEMORY_BYTES, size_t latePieceBytes = LATE_PIECE_BYTES);
    ~BlockOrder();
    BlockOrder(const BlockOrder&) = delete;
    BlockOrder& operator=(const BlockOrder&) = delete;

    // Files a block; appends to `ready` the texts that may now be written, in order. Throws std::runtime_error when
    // the records of the later passes cannot be set aside in the spill folder.
    void add(RecordBlock&& block, std::vector<RecordPair>& ready);

    // True once the block of every chunk of every input file has been released.
    bool inputComplete() const { return _nextFile >= _files; }

    // The next records of the later passes in their sorted order (about `latePieceBytes` of them: a piece ends with
    // the record that reaches that size) into `piece`; false, with `piece` empty, once all were taken. Called after
    // the last add.
    bool takeLateSorted(RecordPair& piece);

    // Bytes of the later passes' record texts held in memory (the rest waits in the spill folder, or was taken).
    size_t lateBytesInMemory() const { return _lateBytes; }

private:
    class Run;

    // One pair of records of the later passes: the R2 record text followed by the R1 record text (empty without
    // paired-end output), ordered by R2 record, then R1 record.
    struct LateRecord {
        LateRecord(std::string_view r2Text, std::string_view r1Text);
        std::string_view r2() const { return std::string_view(texts).substr(0, r2Size); }
        std::string_view r1() const { return std::string_view(texts).substr(r2Size); }
        bool operator<(const LateRecord& other) const;

        std::string texts;
        size_t r2Size;
    };

    void release(std::vector<RecordPair>& ready);
    void addLate(RecordPair texts);
    void spillLate();
    bool takeHeld(RecordPair& piece);
    bool takeMerged(RecordPair& piece);

    struct Held {
        RecordPair texts;
        bool chunkEnd;
        bool fileEnd;
    };

    uint32_t _files;
    uint32_t _nextFile = 0;
    uint64_t _nextSequence = 0;
    uint32_t _nextPart = 0;
    // Blocks that arrived before an earlier one, by (file, sequence, part).
    std::map<std::tuple<uint32_t, uint64_t, uint32_t>, Held> _held;
    std::string _spillFolder;
    size_t _lateMemoryBytes;
    size_t _latePieceBytes;
    std::vector<LateRecord> _late;  // sorted once the input has ended
    size_t _nextLate = 0;           // the first of `_late` not yet taken
    size_t _lateBytes = 0;
    std::vector<std::unique_ptr<Run>> _runs;  // sorted runs set aside, read back at the end
    bool _lateTaken = false;
};
