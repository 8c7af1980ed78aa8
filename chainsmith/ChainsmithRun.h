#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ContigRecords.h"

inline constexpr const char* CHAINSMITH_USAGE =
    "Error. Run as: Chainsmith <inchworm_assembly.fa> <aligned_sam> <numReadsFastq> <dsLimit> "
    "<true/false for whether to extend contigs or not>";
inline constexpr int CHAINSMITH_USAGE_STATUS = 255;

// An unsigned count as strtoull reads it with base 0 (0x hexadecimal, leading 0 octal); text that
// does not begin with a number gives 0.
uint64_t parseCount(const std::string& text);

// The second and third '_'-separated parts of the contig file's stem; nothing when it has fewer
// than three parts.
std::optional<std::pair<std::string, std::string>> contigLabels(const std::string& contigPath);

// numReadsFastq / dsLimit (integer quotient) when downsampling applied, else 1.
float readScaleFactor(uint64_t numReadsFastq, uint64_t dsLimit);

// numReads scaled in single precision, truncated toward zero and saturated at the 64-bit maximum.
uint64_t scaledReadCount(uint64_t numReads, float scale);

// Names of the contigs that have reads, most molecules first, then most reads, then longest
// sequence, then by name. Logs each contig left out.
std::vector<std::string> rankContigs(const ContigMap& contigs);

using ConsensusFunction = std::function<std::string(const std::vector<ContigAlnRecord>&, const std::string&)>;

// The sequence to print with extension on: the consensus, or the assembled sequence (with a
// WARNING or ERROR line) when the input holds non-ASCII bytes or consensus building throws.
std::string refinedSequence(const std::string& name, const ContigInfo& contig, const ConsensusFunction& consensus);

// The whole program after the program name: returns the exit status.
int runChainsmith(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
