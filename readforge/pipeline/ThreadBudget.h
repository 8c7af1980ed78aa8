#pragma once

#include <string>

#include "Logger.h"
#include "ReadforgeConfiguration.h"

// Splits the run's thread budget between BGZF, reader, annotation, alignment and alignment-output
// compression threads for one library. Reader, annotation and (with alignment on) aligner counts
// are never 0.
void setReadforgeThreads(unsigned long& bgzfThreads, unsigned long& readerThreads, unsigned long& annotationThreads,
                         unsigned long& alignmentThreads, unsigned long& compressionThreads,
                         const ReadforgeConfiguration& config, const std::string& beadVersion, unsigned long filePairs,
                         Logger& logger);
