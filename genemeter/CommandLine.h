#pragma once

#include <string>
#include <vector>

#include "LibraryMetrics.h"
#include "Logger.h"
#include "Util.h"

// The run settings taken from Genemeter's command line.
struct GenemeterSettings {
    std::string metadataFile;
    std::vector<std::string> bamFiles;
    AssayType assay = AssayType::WTA;
    std::string assayText;
    std::string gtfFile;
    std::string transcriptLengthFile;
    std::vector<std::string> extraSequences;
    std::string qualityMetricsFile = "ReadQualityMetrics.json";
    UMIOption umiOption = AB_UMI_ONLY;
    unsigned long threads = 1;
    bool excludeIntronicReads = false;
};

// The largest thread count a run accepts; larger requests are lowered to it with a warning.
inline constexpr unsigned long MAX_THREADS = 1024;

// Parses the options (missing required ones end the process with status 1, --help with 0),
// applies --message-level and gives the read and write gates their counts.
GenemeterSettings parseGenemeterArguments(int argc, const char* const* argv);

UMIOption parseUMIOptionArgument(const std::string& text);
// Thread count from the --threads text: unreadable gives 1; negative, zero and too large values
// are brought into 1 to MAX_THREADS (with a warning for negative and too large ones).
unsigned long parseThreadCount(const std::string& text);
void setMessageLevel(Logger::Level level);
