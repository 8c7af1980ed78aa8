/*
 * Defines the process-wide stop flags and loggers, and signal handlers that only set a flag for
 * the pipeline threads to poll.
 */
#include "ProcessFlags.h"

std::atomic<bool> gFailedToStartAligner{false};
std::atomic<bool> gStarExitedEarly{false};
std::atomic<bool> gReadPairError{false};
std::atomic<bool> gWriterThreadError{false};

Logger gLogger("Readforge:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);
Logger gLoggerTrimmer("Trimmer:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);

void signalFailedToStartAligner(int) { gFailedToStartAligner.store(true); }

void signalSTARAlignmentFailed(int) { gStarExitedEarly.store(true); }
