#include "AnnotationThread.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "GenemeterState.h"
#include "ReadAnnotation.h"
#include "ReadName.h"

namespace {

const std::string THREAD_NAME = "annotationMetricsAndCounting";

std::string errnoText() { return std::strerror(errno); }

// An open BAM file that is closed (and the close checked) when the fragment is done.
class BamHandle {
public:
    BamHandle(const std::string& path, const char* mode) : _path(path), _file(hts_open(path.c_str(), mode)) {}
    BamHandle(const BamHandle&) = delete;
    BamHandle& operator=(const BamHandle&) = delete;
    ~BamHandle() { close(); }

    htsFile* get() const { return _file; }
    void close() {
        if (_file == nullptr) return;
        errno = 0;
        const int result = hts_close(_file);
        const int error = errno;
        _file = nullptr;
        if (result != 0) {
            TERMINATE_STATE.report(THREAD_NAME + ": Failed to close BAM file: " + _path +
                                   ". errno desc: " + std::strerror(error != 0 ? error : EIO));
        }
    }

private:
    std::string _path;
    htsFile* _file;
};

// Frees the records of the chunk in hand on every way out of the fragment loop.
struct OwnedChunk {
    Chunk chunk;
    OwnedChunk() = default;
    OwnedChunk(const OwnedChunk&) = delete;
    OwnedChunk& operator=(const OwnedChunk&) = delete;
    ~OwnedChunk() { freeVectorBamRecords(chunk); }
};

struct HeaderDeleter {
    void operator()(sam_hdr_t* header) const { sam_hdr_destroy(header); }
};

void handOver(std::string& buffer, const std::string& fileName, std::ofstream& stream, std::mutex& mutex,
              std::atomic<uint64_t>& blocks) {
    ReadAnnotationFiles::mCompressAndWriteBufferToGzFile(buffer, fileName, stream, mutex);
    ++blocks;
    buffer.clear();
}

void handOverFull(ReadAnnotationFiles& files, std::string& tcrBuffer, std::string& bcrBuffer, size_t threshold) {
    if (tcrBuffer.size() >= threshold && !tcrBuffer.empty()) {
        handOver(tcrBuffer, files.mVdjTcrFileName, files.mVdjTcrStream, files.mVdjTcrMutex, files.mVdjTcrBlockCount);
    }
    if (bcrBuffer.size() >= threshold && !bcrBuffer.empty()) {
        handOver(bcrBuffer, files.mVdjBcrFileName, files.mVdjBcrStream, files.mVdjBcrMutex, files.mVdjBcrBlockCount);
    }
}

void shortenReadNames(Chunk& chunk) {
    for (AlignmentGroup& group : chunk) {
        for (bam1_t* record : group) {
            const std::string_view current(bam_get_qname(record));
            const std::string_view written = writtenReadName(current);
            if (written.size() != current.size()) bam_set_qname(record, std::string(written).c_str());
        }
    }
}

void annotateFragment(const AssayType& assay, const std::string& outputPath, const std::string& fragmentPath,
                      const std::unordered_set<std::string>& headerSet, LibraryMetrics& metrics,
                      ReadAnnotationFiles& files, ProgressCounter& progress, FeatureCounts& featureCounts,
                      const FeatureAssigner& featureAssigner, bool excludeIntronicReads, bool vdjCellCalling,
                      std::string& tcrBuffer, std::string& bcrBuffer) {
    BamHandle output(outputPath, "wb");
    if (output.get() == nullptr) {
        TERMINATE_STATE.report(THREAD_NAME + ": Failed to open BAM output file: " + outputPath +
                               ". errno desc: " + errnoText());
        return;
    }
    BamHandle input(fragmentPath, "rb");
    if (input.get() == nullptr) {
        TERMINATE_STATE.report(THREAD_NAME + ": Failed to open BAM fragment: " + fragmentPath +
                               ". errno desc: " + errnoText());
        return;
    }
    std::unique_ptr<sam_hdr_t, HeaderDeleter> header(sam_hdr_read(input.get()));
    if (!header) {
        TERMINATE_STATE.report(THREAD_NAME + ": Failed to read the BAM header of: " + fragmentPath);
        return;
    }
    if (sam_hdr_write(output.get(), header.get()) != 0) {
        TERMINATE_STATE.report(THREAD_NAME + ": Failed to write BAM header to output file: " + outputPath +
                               ". errno desc: " + errnoText());
    }
    FragmentInput fragment;
    fragment.file = input.get();
    fragment.header = header.get();
    OwnedChunk owned;
    Chunk& chunk = owned.chunk;
    bool ended = false;
    while (!ended && !TERMINATE_STATE.terminate.load()) {
        readAlignedReadsChunk(chunk, fragment);
        for (AlignmentGroup& group : chunk) {
            if (group.empty()) ended = true;
            for (bam1_t* record : group) featureAssigner.assignFeature(featureCounts, record, header.get());
        }
        for (AlignmentGroup& group : chunk) {
            annotateR2(assay, header.get(), group, headerSet, metrics, files, tcrBuffer, bcrBuffer,
                       excludeIntronicReads, vdjCellCalling);
        }
        shortenReadNames(chunk);
        writeAnnotatedBamRecords(chunk, output.get(), outputPath, header.get(), progress);
        freeVectorBamRecords(chunk);
        handOverFull(files, tcrBuffer, bcrBuffer, VDJ_BUFFER_BYTES);
    }
    output.close();
    input.close();
}

}  // namespace

void writeAnnotatedBamRecords(const Chunk& chunk, htsFile* output, const std::string& outputPath, sam_hdr_t* header,
                              ProgressCounter& progress) {
    uint64_t written = 0;
    {
        SemaphoreGuard gate(gWriteSemaphore);
        for (const AlignmentGroup& group : chunk) {
            for (const bam1_t* record : group) {
                if (sam_write1(output, header, record) < 0) {
                    TERMINATE_STATE.report("Failed to write BAM record to file " + outputPath +
                                           ". errno desc: " + errnoText());
                }
            }
            written += group.size();
        }
    }
    const uint64_t before = progress.count.fetch_add(written);
    if ((before + written) / progress.interval > before / progress.interval) {
        gLogger.info("    Processed and wrote %'lu total annotated bam records to disk", progress.count.load());
    }
}

void annotationMetricsAndCounting(const AssayType& assay, const std::string& outputPath,
                                  const std::string& fragmentPath, const std::unordered_set<std::string>& headerSet,
                                  LibraryMetrics& metrics, ReadAnnotationFiles& files, ProgressCounter& progress,
                                  FeatureCounts& featureCounts, const FeatureAssigner& featureAssigner,
                                  bool excludeIntronicReads, bool vdjCellCalling) {
    gLogger.debug("    Entering annotationMetricsAndCounting");
    std::string tcrBuffer;
    std::string bcrBuffer;
    try {
        tcrBuffer.reserve(VDJ_BUFFER_BYTES);
        bcrBuffer.reserve(VDJ_BUFFER_BYTES);
        annotateFragment(assay, outputPath, fragmentPath, headerSet, metrics, files, progress, featureCounts,
                         featureAssigner, excludeIntronicReads, vdjCellCalling, tcrBuffer, bcrBuffer);
        handOverFull(files, tcrBuffer, bcrBuffer, 1);
    } catch (const std::exception& error) {
        TERMINATE_STATE.report(THREAD_NAME + ": " + error.what());
    } catch (...) {
        TERMINATE_STATE.report(THREAD_NAME + ": unknown error");
    }
}
