#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The annotation that a called read carries at the end of its name:
//   name ";" [cell key ";"] cell index ";" UMI
// or, for ATAC reads, name TAB "CB:Z:" [cell key ";"] cell index TAB "MR:Z:" UMI.
// The cell key is the three label numbers joined by "-".
struct ReadNameAnnotation {
    std::string cellKey;  // empty when the name carries none
    uint64_t cellIndex = 0;
    std::string umi;
};

void appendReadNameAnnotation(std::string& name, std::string_view cellKey, uint64_t cellIndex, std::string_view umi,
                              bool atac);

// Reads the annotation back from an annotated name; nothing when the name carries none.
std::optional<ReadNameAnnotation> parseReadNameAnnotation(std::string_view name);
