#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Part (0 to 31) of the valid-read table that holds the lines of a gene.
uint64_t validReadsPartIndex(std::string_view gene);
// The part of a gene's hash: its low 5 bits when the low 6 bits are below 32, else bits 6 to 10.
uint64_t validReadsPartFromHash(uint64_t hash);

// The output files in which Genemeter hands its per-read results downstream: the valid-read
// table in 32 gene-hashed parts, the sample-tag valid reads, and the TCR and BCR VDJ read files.
class ReadAnnotationFiles {
public:
    // Every file is named with `writingSuffix` appended (the run's temporary names).
    explicit ReadAnnotationFiles(const std::string& prefix, const std::string& writingSuffix = "");
    // Name of a part of the valid-read table while it is written (compressed: + ".gz").
    std::string validReadsPartName(uint64_t part) const;
    ReadAnnotationFiles(const ReadAnnotationFiles&) = delete;
    ReadAnnotationFiles& operator=(const ReadAnnotationFiles&) = delete;
    // Closes what is still open and logs failures; `finish` is the checked path.
    ~ReadAnnotationFiles();

    void writeValidReads(const std::string& line, const std::string& gene);
    void writeSampleTagValidReads(const std::string& line);
    // Compresses the buffer into one gzip member and appends it to the stream under the mutex.
    static void mCompressAndWriteBufferToGzFile(const std::string& buffer, const std::string& fileName,
                                                std::ofstream& stream, std::mutex& mutex);
    void sortValidReadsFiles(unsigned long threads);
    void closeSortAndCompressSampleTagValidReads(unsigned long threads);
    // Closes both VDJ files and removes the ones that received no buffer; throws on failure.
    void finish();

    std::ofstream mVdjTcrStream;
    std::atomic<uint64_t> mVdjTcrBlockCount{0};
    std::string mVdjTcrFileName;
    std::mutex mVdjTcrMutex;
    std::ofstream mVdjBcrStream;
    std::atomic<uint64_t> mVdjBcrBlockCount{0};
    std::string mVdjBcrFileName;
    std::mutex mVdjBcrMutex;
    std::string mPrefix;
    std::string mWritingSuffix;

    class _ValidReadsFile {
    public:
        explicit _ValidReadsFile(std::string fileName) : mFileName(std::move(fileName)) {}
        void close();

        FILE* mFile = nullptr;
        std::mutex mMutex;
        std::string mFileName;
    };

    static constexpr uint64_t mNumParts = 32;

private:
    enum SlotState : int { EMPTY = 0, OPENING = 1, READY = 2, FAILED = 3 };
    struct Slot {
        std::atomic<int> state{EMPTY};
        std::atomic<_ValidReadsFile*> file{nullptr};
    };

    _ValidReadsFile* _partFile(uint64_t part);
    void _closeVdjStreams(bool throwOnError);

    std::array<Slot, mNumParts> mValidReadsFiles;
    FILE* mSampleTagFile = nullptr;
    std::mutex mSampleTagMutex;
    std::string mSampleTagFileName;
    bool mFinished = false;
};
