#pragma once

#include <string>
#include <vector>

#include "LibraryMetrics.h"

// Writes <base>_SeqMetrics.csv (header text, then the five metrics sections with one row per
// library and the combined row last) and num_vdj_reads.json (removed when both totals are 0).
void writeSeqMetrics(const std::string& runBaseName, const std::string& header, std::vector<LibraryMetrics>& metrics,
                     const std::vector<std::string>& libraryNames, const std::string& qualityMetricsFile);
