#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
// The records of the later passes wait for the end of the input: beyond `lateMemoryBytes` of them, they are sorted
// into runs in unnamed temporary files of `spillFolder` (gone with the process whatever its end), merged at the end.
class BlockOrder {
public:
    static constexpr size_t DEFAULT_LATE_MEMORY_BYTES = size_t{256} << 20;
    static constexpr size_t LATE_PIECE_BYTES = size_t{4} << 20;

    explicit BlockOrder(uint32_t inputFiles, std::string spillFolder = ".",
                        size_t lateMemoryBytes = DEFAULT_LATE_MEMORY_BYTES);
    ~BlockOrder();
    BlockOrder(const BlockOrder&) = delete;
    BlockOrder& operator=(const BlockOrder&) = delete;

    // Files a block; appends to `ready` the texts that may now be written, in order. Throws std::runtime_error when
    // the records of the later passes cannot be set aside in the spill folder.
    void add(RecordBlock&& block, std::vector<RecordPair>& ready);

    // True once the block of every chunk of every input file has been released.
    bool inputComplete() const { return _nextFile >= _files; }

    // The next records of the later passes in their sorted order (up to about LATE_PIECE_BYTES of them when they
    // were set aside) into `piece`; false, with `piece` empty, once all were taken. Called after the last add.
    bool takeLateSorted(RecordPair& piece);

    // Bytes of the later passes' record texts held in memory (the rest waits in the spill folder).
    size_t lateBytesInMemory() const { return _lateBytes; }

private:
    class Run;

    void release(std::vector<RecordPair>& ready);
    void spillLate();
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
    std::vector<RecordPair> _late;
    size_t _lateBytes = 0;
    std::vector<std::unique_ptr<Run>> _runs;  // sorted runs set aside, read back at the end
    bool _lateTaken = false;
};
