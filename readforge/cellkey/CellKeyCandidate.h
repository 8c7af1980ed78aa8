#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "LevenshteinTypes.h"

// A candidate label of one cell-label part: its 1-based label number, the edit operations that turn the
// expected text into the read window, and the length change (insertions minus deletions).
struct CellKeyCandidate {
    size_t labelNumber = 0;
    std::vector<Levenshtein::EditOperation> editOperations;
    int64_t lengthChange = 0;
};

using CellKeyCandidates = std::vector<CellKeyCandidate>;
