#pragma once

// Sequencing saturation by subsampling the valid reads of each library type.

#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <string>
#include <vector>

#include "CorrectedMolsTable.h"
#include "Logger.h"
#include "PutativeCells.h"

extern Logger gLoggerDepthgauge;

// The subsampling fractions and the seed of every run.
inline const std::vector<double> DEPTHGAUGE_FRACTIONS = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
inline constexpr uint64_t DEPTHGAUGE_SEED = 250525;

struct DepthgaugeResult {
    std::string biopType;
    double dsFrac = 0;
    double saturationPct = 0;
    uint64_t medianBioproductsPerCell = 0;
    uint64_t meanReadsPerCell = 0;
    uint64_t meanReadsPerCellPutative = 0;
};

// One saturation point: keeps each eligible read with probability `fraction` and counts the kept
// reads of molecules kept more than once. Once `stop` is set the scan ends early with an exception.
DepthgaugeResult computeDepthgauge(const std::vector<std::string>& validReadsFiles, const CorrectedMolsTable& table,
                                   double fraction, const std::string& libraryType, const PutativeCells& putativeCells,
                                   uint64_t seed, const std::atomic<bool>* stop = nullptr);

// All points, at most `threads` computed at a time (0: the hardware threads), sorted by type, then fraction.
// A task that fails stops the others and its error is raised once all have ended.
std::vector<DepthgaugeResult> computeAllDepthgauge(const std::vector<std::string>& validReadsFiles,
                                                   const CorrectedMolsTable& table, const PutativeCells& putativeCells,
                                                   const std::vector<std::string>& libraryTypes, uint64_t seed,
                                                   uint64_t threads, std::vector<double> fractions);

// Waits until one in-flight task has finished and moves its result over (raising its failure).
void collectOneResult(std::list<std::future<DepthgaugeResult>>& inFlight, std::vector<DepthgaugeResult>& results);

// The number of tasks that may run at once: `threads`, or the hardware threads when 0; at least 1.
uint64_t taskLimit(uint64_t threads);

// The saturation table text.
std::string formatResultTsv(const std::vector<DepthgaugeResult>& results);

// Writes the table under a temporary name in the same folder and renames it; false after an ERROR
// when the file cannot be written.
bool writeResultTsv(const std::string& path, const std::vector<DepthgaugeResult>& results);
