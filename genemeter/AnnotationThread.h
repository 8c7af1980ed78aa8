#pragma once

#include <htslib/sam.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "BamRecords.h"
#include "FeatureAssigner.h"
#include "LibraryMetrics.h"
#include "ReadAnnotationFiles.h"

// Annotated records written by all threads of one library, and the logging step.
struct ProgressCounter {
    std::atomic<uint64_t> count{0};
    uint64_t interval = 10000000;
};

// VDJ buffers are handed to their files once they hold this many bytes.
inline constexpr size_t VDJ_BUFFER_BYTES = 65536;

// Thread body: annotates one BAM fragment chunk by chunk into its annotated BAM file. Never
// throws: every failure is reported through the termination state.
void annotationMetricsAndCounting(const AssayType& assay, const std::string& outputPath,
                                  const std::string& fragmentPath, const std::unordered_set<std::string>& headerSet,
                                  LibraryMetrics& metrics, ReadAnnotationFiles& files, ProgressCounter& progress,
                                  FeatureCounts& featureCounts, const FeatureAssigner& featureAssigner,
                                  bool excludeIntronicReads, bool vdjCellCalling);

// Writes the records of the chunk into `output` (the file `outputPath`) and counts them.
void writeAnnotatedBamRecords(const Chunk& chunk, htsFile* output, const std::string& outputPath, sam_hdr_t* header,
                              ProgressCounter& progress);
