#pragma once

#include <string>
#include <vector>

#include "JsonValue.h"
#include "LibraryMetrics.h"

// The read-quality metrics of a run, read from their JSON file.
struct QualityMetrics {
    std::string file;
    JsonValue json;
};

// Reads the read-quality metrics and checks that every library of `libraryNames` has its block with
// all the values the metrics summary needs; std::runtime_error names the file, library and key, or
// the cause when the file cannot be loaded.
QualityMetrics readQualityMetrics(const std::string& file, const std::vector<std::string>& libraryNames);

// Writes the metrics summary into `metricsPath` (header text, then the five metrics sections with
// one row per library and the combined row last) and the VDJ read counts into `vdjCountsPath`
// (removed when both totals are 0).
void writeSeqMetrics(const std::string& metricsPath, const std::string& vdjCountsPath, const std::string& header,
                     std::vector<LibraryMetrics>& metrics, const std::vector<std::string>& libraryNames,
                     const QualityMetrics& quality);
