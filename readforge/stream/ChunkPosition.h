#pragma once

#include <cstdint>

// Where a chunk of records stands in the input: the index of its file (pair) in the reader's list and its place
// among that file's chunks. The last chunk of a file says so, and is handed over even when it holds no record,
// so that a consumer putting chunks back in input order knows when a file is complete.
struct ChunkPosition {
    uint32_t file = 0;
    uint64_t sequence = 0;
    bool last = false;
};
