#pragma once

#include <htslib/sam.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

// Read types, decided from the gene name.
inline const std::string READ_TYPE_MRNA = "mrna";
inline const std::string READ_TYPE_EPITAG = "epitag";
inline const std::string READ_TYPE_SAMPLE_TAG = "sample_tag";
inline const std::string READ_TYPE_VDJ = "vdj";

// The feature label without the ambiguity wrapper and the category prefix.
std::string removeSubgroup(const std::string& label);
// Refines a VDJ label: with strip, removes wrapper, prefixes and the constant-gene orientation
// words; without, replaces every key of the map by its gene name. The bool tells whether it changed.
std::pair<std::string, bool> updateAssignment(const std::string& label, bool strip,
                                              const std::map<std::string, std::string>& replacements);
// True when every feature ends with the chain suffix of the first one.
bool uniqueChainType(const std::set<std::string>& features);
const std::string& getReadTypeFromGeneName(const std::string& geneName);
// Targeted assays: where a read of the type must start (1-based) and how much of it must align.
bool checkTargetedStartPosition(uint64_t start, const std::string& readType);
bool checkReadAlignmentLengthMatch(const bam1_t* record, const std::string& readType);
