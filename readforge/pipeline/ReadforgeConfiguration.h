#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Util.h"

// Settings of one Readforge run: filled by the command line, completed by the program entry, then
// read (never written) by the library runs and their threads. A threshold or thread count of 0
// means "not given".
struct ReadforgeConfiguration {
    std::vector<std::string> r1Fastqs;
    std::vector<std::string> r2Fastqs;
    std::vector<std::string> libraries;
    std::vector<std::string> beadVersions;
    std::vector<std::string> indexReadOrientations;
    std::vector<std::string> starParams;
    AssayType assay = AssayType::WTA;
    std::string runName = "null";
    bool isVDJ = false;
    std::string configurationFile;
    std::string index;
    std::vector<std::string> extraSeqs;
    uint64_t r2LengthMin = 0;
    double qualityScoreMin = 0.0;
    double r1SNFMax = 0.0;
    double r2SNFMax = 0.0;
    double maximumPercentMismatch = 0.0;
    double acceptablePercentMismatch = 0.03;
    uint64_t minimumOverlap = 0;
    uint64_t threads = 0;
    uint64_t bgzfThreads = 0;
    uint64_t readerAnnotationThreads = 0;
    uint64_t readerThreads = 0;
    uint64_t annotationThreads = 0;
    uint64_t alignmentCompressionThreads = 0;
    uint64_t alignmentThreads = 0;
    uint64_t alignedCompressionThreads = 0;
    uint32_t seed = 0;
    std::string messageLevel;
    bool includeCellKey = false;
    bool performAlignment = true;
    bool compressAlignment = true;
    bool validateReadNames = false;
    bool writeToStdout = false;
    bool writePairedEnd = false;
    bool writeFilteredReadPairs = false;
    bool useSTARLong = false;
};
