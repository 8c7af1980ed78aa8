#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ReadQualityMetrics.h"
#include "ReadforgeConfiguration.h"

enum class LibraryOutcome {
    Completed,  // every pair processed, outputs complete
    Skipped,    // gave up before any read was processed (the run goes on, but fails at its end)
    Failed,     // a thread, a writer or the aligner failed: the run ends with status 1
};

// Processes one library from its FASTQ files to annotated records (and, with alignment on, the
// aligned BAM). Thread counts come from the thread budget.
LibraryOutcome alignReadsByLibrary(const std::string& library, const std::string& beadVersion,
                                   const std::string& indexReadOrientation,
                                   std::vector<std::pair<std::string, std::string>>& filePairs,
                                   ReadforgeConfiguration& config, ReadQualityMetrics& metrics,
                                   unsigned long compressionThreads, unsigned long alignmentThreads,
                                   unsigned long annotationThreads, unsigned long readerThreads,
                                   unsigned long bgzfThreads, const std::string& alignerIndex);

class CellLabelService;

// The library run after the Annotator exists: any cell-label caller can stand behind it.
LibraryOutcome processLibrary(CellLabelService& annotator, const std::string& library,
                              std::vector<std::pair<std::string, std::string>>& filePairs,
                              ReadforgeConfiguration& config, ReadQualityMetrics& metrics,
                              unsigned long compressionThreads, unsigned long alignmentThreads,
                              unsigned long annotationThreads, unsigned long readerThreads, unsigned long bgzfThreads,
                              const std::string& alignerIndex);

// Removes what a run of the same names in this folder could not clean because it was killed
// (SIGKILL): the pass-3 intermediate file, unfinished outputs, STAR's scratch folder and the named
// pipe, logging each. std::runtime_error when one cannot be removed.
void removeLeftoversOfStoppedRun(const std::string& library, const ReadforgeConfiguration& config);

// Creates the aligner's named pipe at `path` with mkfifo(3); a FIFO left from an earlier run is
// reused, any other file at the path is refused. False (with a CRITICAL line) on failure.
bool createAlignerPipe(const std::string& path);
