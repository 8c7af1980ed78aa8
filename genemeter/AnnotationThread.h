#pragma once

#include <htslib/sam.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "BamRecords.h"
#include "FeatureAssigner.h"
#include "LibraryMetrics.h"
#include "ReadAnnotationFiles.h"

// Annotated records written by all threads of one library, and the logging step.
struct ProgressCounter {
    std::atomic<uint64_t> count{0};
    uint64_t interval = 10000000;
};

// What the annotation of one library shares between its threads.
struct AnnotationContext {
    const AssayType& assay;
    const std::unordered_set<std::string>& headerSet;
    LibraryMetrics& metrics;
    ReadAnnotationFiles& files;
    const FeatureAssigner& featureAssigner;
    bool excludeIntronicReads;
    bool vdjCellCalling;
};

// Where the annotated records of one BAM are cut into parts. The input is read once, so the
// record count is known only at its end; the parts are cut by position in the compressed input
// instead: a chunk that starts beyond the next of `parts` equal shares of `inputBytes` opens the
// next part, unless its first read name is the last one written, so the records of one read name
// always share a part. At most `parts` parts, each holding at least one chunk.
class PartCutter {
public:
    PartCutter(uint64_t inputBytes, unsigned long parts);
    // True when the chunk starting at compressed offset `offset` with read name `firstName`, after
    // a chunk whose last read name was `lastName`, opens a new part.
    bool opensPart(uint64_t offset, std::string_view firstName, std::string_view lastName);

private:
    uint64_t _inputBytes;
    unsigned long _parts;
    unsigned long _current = 0;
};

// The annotated BAM parts of one library and the number of records read.
struct AnnotatedLibrary {
    uint64_t recordsRead = 0;
    std::vector<std::string> parts;
};

// Reads the BAM at `bamPath` once, decompressing and compressing with a pool of `threads` threads,
// annotates its chunks of alignment groups in `threads` threads and writes them in input order into
// parts cut by PartCutter: part n (from 1) goes to `partPath(n)`. Failures in the threads are
// reported through the termination state; an input that cannot be opened, has no readable header
// or lacks its end-of-file block throws std::runtime_error naming it, before anything is written.
AnnotatedLibrary annotateLibrary(const AnnotationContext& context, const std::string& bamPath, unsigned long threads,
                                 const std::function<std::string(size_t)>& partPath, ProgressCounter& progress);

// Adds `written` records to the library's count and logs the count each time it passes a multiple
// of the interval.
void countWritten(ProgressCounter& progress, uint64_t written);

// A VDJ buffer of an annotation thread goes to its file, as one gzip member, after a chunk that
// leaves it holding at least this many bytes; what is left goes when the thread ends.
inline constexpr size_t VDJ_BUFFER_BYTES = 65536;
// The reader hands the annotation threads chunks of at least this many alignment groups (fewer only
// at the end of the input).
inline constexpr size_t GROUPS_IN_FLIGHT_CHUNK = 4000;
