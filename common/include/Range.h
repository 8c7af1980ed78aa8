#pragma once

#include <cstdint>

// A half-open span [start, end) of positions in a read, counted from 0.
// The third field is carried along with the value 1 everywhere; nothing reads it.
struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t step = 1;
};
