#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "Util.h"

// Read-filtering and annotation counts of one library; counters are atomic so that annotation
// threads can add their group counts concurrently.
class ReadQualityMetrics {
public:
    ReadQualityMetrics();
    ReadQualityMetrics(const ReadQualityMetrics& other);
    ReadQualityMetrics& operator+=(const ReadQualityMetrics& other);
    ReadQualityMetrics& operator=(const ReadQualityMetrics& other);

    double getPercQ30Bases(const std::string& read) const;
    unsigned long getQualFilteredReads() const;
    int writeJSON(FILE* out, AssayType assay, unsigned long depth, bool trailingComma) const;

    std::atomic<unsigned long> totalReads{0};
    std::atomic<unsigned long> overlappingReads{0};
    std::atomic<unsigned long> shortReads{0};
    std::atomic<unsigned long> lowQualityReads{0};
    std::map<std::string, std::atomic<unsigned long>> filteredBases;
    std::map<std::string, std::atomic<unsigned long>> filteredQ30Bases;
    std::atomic<unsigned long> highSnfReads{0};
    std::atomic<unsigned long> readsWithoutCellLabel{0};
    std::atomic<unsigned long> readsWithoutUmi{0};
    std::atomic<unsigned long> passingReads{0};
    std::atomic<unsigned long> pass1Annotations{0};
    std::atomic<unsigned long> pass2Annotations{0};
    std::atomic<unsigned long> pass3Annotations{0};
};

// Writes the whole "Read Quality Metrics" document for every library and their sum; false, with
// errno holding the cause, when a write or the flush failed.
bool writeReadQualityMetrics(FILE* out, AssayType assay, std::map<std::string, ReadQualityMetrics>& metrics);

// Logs a progress line whenever the passing reads grew by `interval` since the last line;
// `reset` starts the count afresh for the next library.
void outputProgress(const ReadQualityMetrics& metrics, bool reset, bool force, unsigned long interval);

// A library name as a JSON string body: quotes, backslashes and control characters escaped.
std::string jsonEscape(const std::string& text);
