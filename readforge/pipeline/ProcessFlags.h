#pragma once

#include <atomic>

#include "Logger.h"

// Process-wide stop flags of Readforge. Stores are sequentially consistent; only
// gFailedToStartAligner is ever reset (at the start of each library run).
extern std::atomic<bool> gFailedToStartAligner;
extern std::atomic<bool> gStarExitedEarly;
extern std::atomic<bool> gReadPairError;
extern std::atomic<bool> gWriterThreadError;

// Component loggers of the pipeline: "Readforge:", "Trimmer:" and "ErrrorRateTable:" ("FastQWriter:"
// lives with the writer).
extern Logger gLogger;
extern Logger gLoggerTrimmer;

// SIGUSR1: the alignment process could not run the aligner.
void signalFailedToStartAligner(int signalNumber);
// SIGPIPE: the aligner stopped reading the named pipe.
void signalSTARAlignmentFailed(int signalNumber);

// True when any of the three flags that stop a library's threads is set.
inline bool anyStopFlag() { return gReadPairError.load() || gStarExitedEarly.load() || gWriterThreadError.load(); }
