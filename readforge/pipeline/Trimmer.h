#pragma once

#include <edlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KSeq.h"

struct ReadPairQueueElement;

enum AdapterType : int32_t { FIVE_PRIME = 1, THREE_PRIME = 2, FIVE_PRIME_ANCHORED = 3 };

// An oligonucleotide to remove from reads by approximate matching.
struct Adapter {
    Adapter(std::string sequence, AdapterType type, double errorRate);
    std::string sequence;
    AdapterType type;
    double errorRate;
    EdlibAlignConfig config;
};

extern const std::vector<Adapter> R2_WTA_ADAPTERS;
extern const std::vector<Adapter> CB_UMI_READ_5pr_ADAPTERS;
extern const std::vector<Adapter> R1_TSO_ADAPTER;
extern const std::vector<std::string> VECTOR_STRING_ADAPTER_TRIMMING_BEAD_VERSIONS;

// Removes the adapters of the table in order, each up to maxAttempts times; -1 on an edlib error.
int trimAdapters(std::string& sequence, std::string& quality, const std::vector<Adapter>& adapters,
                 uint64_t maxAttempts);
void trim5pAdapter(std::string& sequence, std::string& quality, const std::string& readName);
void trimAdaptersR2(klibpp::KSeq& r2);
int trimTSOR1(ReadPairQueueElement* element);
// Cuts the low-quality 3' end (running-sum method).
void qualityTrimming(klibpp::KSeq& record, int8_t threshold);
void qualityTrimming(std::string& sequence, std::string& quality, int8_t threshold);
