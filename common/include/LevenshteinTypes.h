#pragma once

#include <cstdint>

namespace Levenshtein {

// Kinds of single-character edits that turn a first string into a second.
enum EditType : int32_t {
    SUBSTITUTE = 1,  // a character of the first string is replaced by a different one of the second
    DELETE = 2,      // a character of the first string is missing from the second
    INSERT = 3,      // a character of the second string is not in the first
};

// One edit: its kind, its position in the first string (for an insertion the position before
// which the character goes) and its position in the second string (for a deletion the position
// at which the character would have been).
struct EditOperation {
    EditType type;
    uint64_t sourcePosition;
    uint64_t destinationPosition;

    bool operator==(const EditOperation&) const = default;
};

}  // namespace Levenshtein
