#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FastxParser.h"

enum ReadPairErrorType : uint64_t {
    READ_PAIR_NO_ERROR = 0,
    READ_PAIR_PARSER_EXCEPTION = 1,
    READ_PAIR_EMPTY_R1_SEQUENCE = 2,
    READ_PAIR_EMPTY_R2_SEQUENCE = 3,
    READ_PAIR_EMPTY_R1_QUALITY = 4,
    READ_PAIR_EMPTY_R2_QUALITY = 5,
    READ_PAIR_R1_LENGTH_MISMATCH = 6,
    READ_PAIR_R2_LENGTH_MISMATCH = 7,
    READ_PAIR_NAME_MISMATCH = 8,
};

// Failures that stop the run; the others only drop the pair.
extern const std::vector<ReadPairErrorType> CRITICAL_READ_PAIR_ERROR_TYPES;

using ReadPairErrorSlot = std::pair<ReadPairErrorType, std::string>;

bool validateReadPair(const fastx_parser::ReadPair& pair, ReadPairErrorSlot& slot, bool checkNames);
void printReadPairErrorType(const ReadPairErrorType& type, const std::string& record);
bool isCriticalReadPairError(ReadPairErrorType type);

bool singleNucleotideFrequencyMaxGreaterThanEqualToThreshold(const std::string& sequence, double threshold);
std::string reverseComplement(const std::string& sequence);

void kmp_table(std::string_view pattern, std::vector<int64_t>& table);
// Places of the pattern in the text with at most `maxMismatches` mismatches, as (mismatches,
// position) pairs in ascending order.
std::vector<std::pair<int64_t, int64_t>> kmp_strstr_mismatch(std::string_view text, std::string_view pattern,
                                                             uint64_t maxMismatches);
// The same into `hits`, with `table` as working space: both keep their memory between calls.
void kmp_strstr_mismatch(std::string_view text, std::string_view pattern, uint64_t maxMismatches,
                         std::vector<int64_t>& table, std::vector<std::pair<int64_t, int64_t>>& hits);
double computeEntropy(uint64_t length, const char* characters);

// Where R1 and the reverse complement of R2 overlap: (first, second) tells the caller how to cut.
std::pair<int64_t, int64_t> overlapReads(const klibpp::KSeq& r1, const klibpp::KSeq& r2, uint64_t overlapLength,
                                         uint64_t minimumOverlap, double maximumMismatch, double acceptableMismatch);
// The same on bare sequences.
std::pair<int64_t, int64_t> overlapSequences(const std::string& r1, const std::string& r2, uint64_t overlapLength,
                                             uint64_t minimumOverlap, double maximumMismatch,
                                             double acceptableMismatch);
