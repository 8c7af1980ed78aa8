#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "LevenshteinTypes.h"

namespace Levenshtein {

// The operations (all costs 1) that turn `first` (the expected text) into `second` (the read window),
// in ascending position order; their number is the Levenshtein distance.
std::vector<EditOperation> editOperations(std::string_view first, std::string_view second);

// The Levenshtein distance alone (the number of operations editOperations lists).
uint64_t distance(std::string_view first, std::string_view second);

}  // namespace Levenshtein
