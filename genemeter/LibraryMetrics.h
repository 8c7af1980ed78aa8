#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "JsonValue.h"
#include "Util.h"

// Which UMI counts for an Epitag read.
enum UMIOption : int32_t { R1_UMI_ONLY = 0, AB_UMI_ONLY = 1, R1_AND_AB_UMI = 2 };

struct UpdateResult {
    std::string chainType;
    bool isSampleTag = false;
    bool isUseful = false;
};

// Results of the targeted checks of one read, for the targeted sample-tag counters.
struct TargetedChecks {
    bool correctStart = false;
    bool alignmentLength = false;
};

// Read counters of one library; `update` is called from all annotation threads at once.
class LibraryMetrics {
public:
    LibraryMetrics(std::string sampleTagsVersion, AssayType assayType, UMIOption umiOption, bool excludeIntronicReads,
                   std::string vdjVersion);
    LibraryMetrics(const LibraryMetrics& other);
    LibraryMetrics& operator=(const LibraryMetrics&) = delete;

    LibraryMetrics& operator+=(const LibraryMetrics& other);

    // Counts one annotated read. In a Targeted run the caller passes the two check results so
    // that sample-tag reads are counted under each check they pass.
    UpdateResult update(const std::string& umi, const std::string& gene, const std::string& status,
                        const std::string& epitagUmi, bool passesTargetedChecks,
                        const TargetedChecks* targetedChecks = nullptr);

    // The relative metrics document of the library (adds the three category sums on the way).
    JsonValue calculateRelativeMetrics(const JsonValue& qualityBlock);

    std::string sampleTagsVersion;
    AssayType assayType;
    UMIOption umiOption;
    std::string vdjVersion;
    bool excludeIntronicReads;
    std::map<std::string, uint64_t> alignmentCategoryCounts;
    std::mutex alignmentCategoryMutex;
    // Sample-tag reads of a Targeted run that went through the targeted checks (passed or not),
    // the share of which passed the start-position check and the alignment-length check.
    std::atomic<uint64_t> tagCheckedReads{0};
    std::atomic<uint64_t> tagCorrectStartReads{0};
    std::atomic<uint64_t> tagAlignLengthReads{0};
    std::atomic<uint64_t> cellularReads{0};
    std::atomic<uint64_t> usefulReads{0};
    std::atomic<uint64_t> phixReads{0};
    std::atomic<uint64_t> alignedUniquelyReads{0};
    std::atomic<uint64_t> sampleTagReads{0};
    std::atomic<uint64_t> sampleTagCellularReads{0};
    std::atomic<uint64_t> sampleTagUsefulReads{0};
    std::atomic<uint64_t> vdjReads{0};
    std::atomic<uint64_t> vdjCellularReads{0};
    std::atomic<uint64_t> vdjFilteredReads{0};
    std::atomic<uint64_t> vdjBcrFilteredReads{0};
    std::atomic<uint64_t> vdjTcrFilteredReads{0};

private:
    std::string _percentage(uint64_t count, uint64_t denominator) const;
};
