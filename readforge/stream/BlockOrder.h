#pragma once

#include <cstdint>
#include <map>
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
class BlockOrder {
public:
    explicit BlockOrder(uint32_t inputFiles) : _files(inputFiles) {}

    // Files a block; appends to `ready` the texts that may now be written, in order.
    void add(RecordBlock&& block, std::vector<RecordPair>& ready);

    // True once the block of every chunk of every input file has been released.
    bool inputComplete() const { return _nextFile >= _files; }

    // The records of the later passes in their sorted order, as one pair of texts; the store is emptied.
    RecordPair takeLateSorted();

private:
    void release(std::vector<RecordPair>& ready);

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
    std::vector<RecordPair> _late;
};
