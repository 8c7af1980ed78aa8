/*
 * Owns the outputs of read annotation: valid-read CSV parts chosen by gene hash and opened on
 * first use, one sample-tag CSV, and gzip-compressed TCR and BCR FASTQ streams. Writers on many
 * threads append under per-file mutexes, and each part file is opened through an atomic slot state
 * (EMPTY, OPENING, READY, FAILED). finish() closes the VDJ streams and throws on failure; without
 * it the destructor closes them and only logs. The sort methods close their files and hand them to
 * the table sorter.
 */
#include "ReadAnnotationFiles.h"

#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#include "Command.h"
#include "GenemeterState.h"
#include "TableSorts.h"
#include "Util.h"

namespace {

// A part index comes from the hash: the low six bits when they name an existing part, otherwise
// the five bits above them. For example, hash 100 has low bits 36; if mNumParts does not exceed
// 36, the part is (100 >> 6) & 31 = 1.
constexpr uint32_t PART_BITS = 5;
constexpr uint64_t LOW_MASK = 63;
constexpr uint64_t HIGH_MASK = 31;

std::system_error systemError(int error, const std::string& message) {
    return std::system_error(error, std::generic_category(), message);
}

// errno is cleared first, so a close failure that sets no errno reports EIO rather than a stale
// code.
void closeVdjStream(std::ofstream& stream, const std::string& fileName, std::vector<std::string>& failures) {
    errno = 0;
    if (stream.is_open()) stream.close();
    if (stream.fail() || stream.bad())
        failures.push_back("Failed to close " + fileName + ": " + std::strerror(errno != 0 ? errno : EIO));
}

// A VDJ file whose block counter is still zero is deleted; a removal failure is collected rather
// than thrown.
void removeIfUnused(const std::atomic<uint64_t>& blocks, const std::string& fileName,
                    std::vector<std::string>& failures) {
    if (blocks.load() != 0) return;
    std::error_code error;
    std::filesystem::remove(fileName, error);
    if (error) failures.push_back("Failed to remove " + fileName + ": " + error.message());
}

}  // namespace

uint64_t validReadsPartIndex(std::string_view gene) {
    // std::hash gives a stable part for a gene within one run, which keeps every line of that gene
    // in a single part file.
    return validReadsPartFromHash(std::hash<std::string_view>{}(gene));
}

uint64_t validReadsPartFromHash(uint64_t hash) {
    const uint64_t low = hash & LOW_MASK;
    if (low < ReadAnnotationFiles::mNumParts) return low;
    return (hash >> (PART_BITS + 1)) & HIGH_MASK;
}

// The three single files are created and truncated up front, so a run that cannot open them fails
// in the constructor; the valid-read parts open later.
ReadAnnotationFiles::ReadAnnotationFiles(const std::string& prefix, const std::string& writingSuffix)
    : mVdjTcrFileName(prefix + "_VDJ_TCR_Valid_Reads.fastq.gz" + writingSuffix),
      mVdjBcrFileName(prefix + "_VDJ_BCR_Valid_Reads.fastq.gz" + writingSuffix),
      mPrefix(prefix),
      mWritingSuffix(writingSuffix),
      mSampleTagFileName(prefix + "_SampleTag_Sorted_Valid_Reads.csv.0" + writingSuffix) {
    mVdjTcrStream.open(mVdjTcrFileName, std::ios::binary | std::ios::trunc);
    if (!mVdjTcrStream.is_open()) throw systemError(errno, "Failed to open " + mVdjTcrFileName + " for write.");
    mVdjBcrStream.open(mVdjBcrFileName, std::ios::binary | std::ios::trunc);
    if (!mVdjBcrStream.is_open()) throw systemError(errno, "Failed to open " + mVdjBcrFileName + " for write.");
    mSampleTagFile = std::fopen(mSampleTagFileName.c_str(), "w");
    if (mSampleTagFile == nullptr) throw systemError(errno, "Failed to open " + mSampleTagFileName + " for write.");
}

std::string ReadAnnotationFiles::validReadsPartName(uint64_t part) const {
    return mPrefix + "_Sorted_Valid_Reads.csv." + std::to_string(part) + mWritingSuffix;
}

ReadAnnotationFiles::~ReadAnnotationFiles() {
    // Without finish(), the VDJ streams are closed here with errors only logged, since the
    // destructor must not throw.
    if (!mFinished) {
        try {
            _closeVdjStreams(false);
        } catch (...) {
            gLogger.error("Failed to close the VDJ read files");
        }
    }
    // Part files that sorting did not already close are closed here without error checks, and the
    // slot objects are freed.
    for (Slot& slot : mValidReadsFiles) {
        _ValidReadsFile* part = slot.file.load();
        if (part == nullptr) continue;
        if (part->mFile != nullptr) std::fclose(part->mFile);
        delete part;
    }
    if (mSampleTagFile != nullptr) std::fclose(mSampleTagFile);
}

void ReadAnnotationFiles::_closeVdjStreams(bool throwOnError) {
    std::vector<std::string> failures;
    // Both closes and both removals are attempted before any error is raised, so one failure does
    // not leave the other stream open; only the first failure is thrown.
    closeVdjStream(mVdjTcrStream, mVdjTcrFileName, failures);
    closeVdjStream(mVdjBcrStream, mVdjBcrFileName, failures);
    removeIfUnused(mVdjTcrBlockCount, mVdjTcrFileName, failures);
    removeIfUnused(mVdjBcrBlockCount, mVdjBcrFileName, failures);
    for (const std::string& failure : failures) gLogger.error("%s", failure.c_str());
    if (throwOnError && !failures.empty()) throw systemError(EIO, failures.front());
}

void ReadAnnotationFiles::finish() {
    mFinished = true;
    _closeVdjStreams(true);
}

ReadAnnotationFiles::_ValidReadsFile* ReadAnnotationFiles::_partFile(uint64_t part) {
    Slot& slot = mValidReadsFiles[part];
    int state = slot.state.load();
    // Fast path: a READY slot needs nothing beyond the atomic loads.
    if (state == READY) return slot.file.load();
    int expected = EMPTY;
    // Only the thread that wins the EMPTY to OPENING exchange opens the file; the others fall
    // through to the wait loop.
    if (state == EMPTY && slot.state.compare_exchange_strong(expected, OPENING)) {
        auto file = std::make_unique<_ValidReadsFile>(validReadsPartName(part));
        file->mFile = std::fopen(file->mFileName.c_str(), "w");
        if (file->mFile == nullptr) {
            const int error = errno;
            // FAILED releases the waiters, which then get null and drop their lines, while the
            // opener throws.
            slot.state.store(FAILED);
            throw systemError(error, "Failed to open '" + file->mFileName + "' for write");
        }
        // The pointer is published before the state becomes READY, so a thread that sees READY
        // also sees the file.
        slot.file.store(file.release());
        slot.state.store(READY);
        return slot.file.load();
    }
    // Another writer is opening the part: wait until it is ready; a part that failed to open
    // (its opener has already failed the run) takes no lines.
    unsigned waits = 0;
    while ((state = slot.state.load()) == OPENING) {
        // The loop yields for the first 1000 polls, then sleeps 100 microseconds per poll, so a
        // slow open does not keep threads spinning.
        if (++waits < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return state == READY ? slot.file.load() : nullptr;
}

void ReadAnnotationFiles::writeValidReads(const std::string& line, const std::string& gene) {
    // Empty lines return before a part file would be created for them.
    if (line.empty()) return;
    _ValidReadsFile* part = _partFile(validReadsPartIndex(gene));
    if (part == nullptr) return;
    std::lock_guard<std::mutex> lock(part->mMutex);
    // mFile is null once the part has been closed for sorting, and lines arriving after that are
    // dropped.
    if (part->mFile == nullptr) return;
    if (std::fputs(line.c_str(), part->mFile) == EOF) {
        TERMINATE_STATE.report("writeValidRead: Error in writing to validReadsFile: " + part->mFileName + ": " +
                               std::strerror(errno));
    }
}

void ReadAnnotationFiles::writeSampleTagValidReads(const std::string& line) {
    if (mSampleTagFile == nullptr) return;
    std::lock_guard<std::mutex> lock(mSampleTagMutex);
    // Rechecked under the lock, because the close path sets the handle to null while holding the
    // same mutex.
    if (mSampleTagFile == nullptr || line.empty()) return;
    if (std::fputs(line.c_str(), mSampleTagFile) == EOF) {
        TERMINATE_STATE.report("writeSampleTagValidReads: Error in writing to sampleTagValidReadsFile: " +
                               mSampleTagFileName + ": " + std::strerror(errno));
    }
}

// Compresses the whole buffer into one complete gzip member (windowBits 31 selects the gzip
// wrapper) and appends it under the stream's mutex; concatenated members read back as one gzip
// file. Compression runs outside the lock, so threads can compress in parallel.
void ReadAnnotationFiles::mCompressAndWriteBufferToGzFile(const std::string& buffer, const std::string& fileName,
                                                          std::ofstream& stream, std::mutex& mutex) {
    const std::string context = "mCompressAndWriteBufferToGzFile: ";
    z_stream zs{};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(buffer.data()));
    zs.avail_in = static_cast<uInt>(buffer.size());
    const int initResult = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (initResult != Z_OK) {
        TERMINATE_STATE.report(context + "Error when initializing z_stream obj when writing to the file: " + fileName +
                               ". Return code from deflateInit2: " + std::to_string(initResult));
        return;
    }
    const uLong bound = deflateBound(&zs, static_cast<uLong>(buffer.size()));
    // deflateBound covers a single Z_FINISH call, so one deflate call is enough, and the bytes
    // written are bound minus avail_out.
    std::vector<unsigned char> output(bound + 20);
    zs.next_out = output.data();
    zs.avail_out = static_cast<uInt>(bound);
    const int deflateResult = deflate(&zs, Z_FINISH);
    if (deflateResult == Z_STREAM_ERROR) {
        TERMINATE_STATE.report(context +
                               "Got a Z_STREAM_ERROR from zlib deflate call when compressing a buffer for write to "
                               "the file: " +
                               fileName);
    } else {
        std::lock_guard<std::mutex> lock(mutex);
        stream.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(bound - zs.avail_out));
        if (stream.fail() || stream.bad()) {
            TERMINATE_STATE.report(context + "Failed to write compressed buffer to file: " + fileName +
                                   ". errno desc: " + std::strerror(errno));
        }
    }
    // deflateEnd runs on both paths so the zlib state is always freed.
    const int endResult = deflateEnd(&zs);
    if (endResult != Z_OK) {
        TERMINATE_STATE.report(context + "Error when finalizing compression when writing to file: " + fileName +
                               ". Return code from deflateEnd = " + std::to_string(endResult));
    }
}

void ReadAnnotationFiles::_ValidReadsFile::close() {
    if (mFile == nullptr) return;
    const int result = std::fclose(mFile);
    mFile = nullptr;
    // mFile is set to null before the throw, so the destructor does not close it a second time.
    if (result < 0) throw systemError(errno, "Failed to close validReadsFile: " + mFileName);
}

void ReadAnnotationFiles::sortValidReadsFiles(unsigned long threads) {
    std::vector<std::string> fileNames;
    for (Slot& slot : mValidReadsFiles) {
        // Only parts that opened are sorted; EMPTY and FAILED slots are skipped.
        if (slot.state.load() != READY) continue;
        _ValidReadsFile* part = slot.file.load();
        // Taking the part lock waits out any write in progress; later writes see a null file and
        // are dropped.
        std::lock_guard<std::mutex> lock(part->mMutex);
        part->close();
        fileNames.push_back(part->mFileName);
    }
    sortAndCompressTables(fileNames, threads, VALID_READ_KEYS);
    const std::string archive = mPrefix + "_Genemeter_Logs" + mWritingSuffix;
    try {
        compressLogFiles(".", archive, std::regex("^.*\\.log$", std::regex::ECMAScript), false);
    } catch (const std::runtime_error&) {
        // A runtime_error while archiving the logs is rethrown with the no-space message when
        // noSpaceLeftFor returns one, and unchanged otherwise.
        const std::string noSpace = noSpaceLeftFor(archive + ".tar.gz");
        if (!noSpace.empty()) throw std::runtime_error(noSpace);
        throw;
    }
}

void ReadAnnotationFiles::closeSortAndCompressSampleTagValidReads(unsigned long threads) {
    {
        // Closing under the mutex stops new sample-tag lines from arriving before the file is
        // sorted.
        std::lock_guard<std::mutex> lock(mSampleTagMutex);
        if (mSampleTagFile != nullptr) {
            const int result = std::fclose(mSampleTagFile);
            mSampleTagFile = nullptr;
            if (result != 0) throw systemError(errno, "Failed to close file: " + mSampleTagFileName);
        }
    }
    sortAndCompressTables({mSampleTagFileName}, threads, SAMPLE_TAG_KEYS);
}
