/*
 * Writer thread that takes annotated record blocks from the shared queue, puts them back in input
 * order through a BlockOrder, and writes them to a named pipe, standard output or BGZF files. The
 * pipe path writes only R2 texts; the other two add R1 texts when paired-end output is on. Each
 * output loops on mGetRecordsFromQueue, which fills mRecordBatch with releasable texts. Once the
 * producers have stopped and the queue is empty, it fills it with sorted pieces of the later
 * passes' records until none remain. On failure the shared error flag is set, mExitThreadOnError
 * keeps emptying the queue, and mCleanUpFileHandles closes whatever is open.
 */
#include "FastQWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include "WriteFailure.h"

Logger gFastQLogger("FastQWriter:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);

namespace {

constexpr auto kPipeOpenPoll = std::chrono::milliseconds(1);

// Smallest power of two strictly above the value: 1000 gives 1024, and 1024 gives 2048.
uint64_t nextPowerOfTwoAbove(uint64_t value) {
    uint64_t power = 1;
    while (power <= value) {
        power <<= 1;
    }
    return power;
}

}  // namespace

FastQWriter::FastQWriter(FastQOutputType outputType, const std::pair<std::string, std::string>& outputPaths,
                         htsThreadPool& threadPool, RecordPairQueue& validReadsWriteQueue,
                         std::atomic<bool>& producersRunning, std::atomic<bool>& alignerExitedEarly,
                         std::atomic<bool>& writerThreadError, unsigned long maxRecordsPerDequeue, bool writePairedEnd,
                         uint32_t inputFiles)
    : mOutputType(outputType),
      mR1OutputPath(outputPaths.first),
      mR2OutputPath(outputPaths.second),
      mThreadPool(threadPool),
      mValidReadsWriteQueue(validReadsWriteQueue),
      mProducersRunning(producersRunning),
      mAlignerExitedEarly(alignerExitedEarly),
      mWriterThreadError(writerThreadError),
      mMaxRecordsPerDequeue(maxRecordsPerDequeue),
      mWritePairedEnd(writePairedEnd),
      mOrder(inputFiles) {}

FastQWriter::~FastQWriter() { mCleanUpFileHandles(); }

// An unknown output type writes nothing and leaves the queue untouched.
void FastQWriter::writeFastQRecords() {
    switch (mOutputType) {
        case OUTPUT_NAMED_PIPE:
            mWriteToNamedPipe();
            break;
        case OUTPUT_STDOUT:
            mWriteToStdOut();
            break;
        case OUTPUT_BGZF:
            mWriteToBGZF();
            break;
        default:
            break;
    }
}

bool FastQWriter::mGetRecordsFromQueue() {
    mBlockBatch.resize(mMaxRecordsPerDequeue);
    const bool producersRunning = mProducersRunning.load();
    // While the producers run, wait for records instead of polling; once they stopped, take what
    // they queued last without waiting.
    const size_t taken = producersRunning
                             ? mValidReadsWriteQueue.wait_dequeue_bulk_timed(mBlockBatch.begin(), mMaxRecordsPerDequeue,
                                                                             HANDOFF_QUEUE_WAIT)
                             : mValidReadsWriteQueue.try_dequeue_bulk(mBlockBatch.begin(), mMaxRecordsPerDequeue);
    mBlockBatch.resize(taken);
    // Once the error flag is set, blocks are still dequeued but dropped unfiled, so the queue
    // keeps emptying.
    for (RecordBlock& block : mBlockBatch) {
        if (mWriterThreadError.load()) {
            break;  // a failed writer only drains the queue
        }
        try {
            // add may append several texts to mRecordBatch, or none while an earlier block is
            // missing. A failed spill throws here.
            mOrder.add(std::move(block), mRecordBatch);
        } catch (const std::exception& e) {
            gFastQLogger.critical("    %s: %s", "mGetRecordsFromQueue", e.what());
            mWriterThreadError.store(true);
        }
    }
    mBlockBatch.clear();
    // Keeps the caller looping even when nothing was released, as long as anything was taken, the
    // producers run, or the queue still reports items.
    if (taken > 0 || producersRunning || mValidReadsWriteQueue.size_approx() != 0) {
        return true;
    }
    if (!mLateRecordsBegun) {
        // Everything has arrived: the records of the later passes follow those of the first.
        mLateRecordsBegun = true;
        // At this point every first-pass block should have been released. A gap means part of the
        // input was lost, unless the writer already failed or the aligner is gone.
        if (!mOrder.inputComplete() && !mWriterThreadError.load() && !mAlignerGone()) {
            gFastQLogger.critical("    %s: the annotated reads of part of the input never reached the writer",
                                  "mGetRecordsFromQueue");
            mWriterThreadError.store(true);
        }
    }
    if (mWriterThreadError.load()) {
        return false;
    }
    try {
        RecordPair piece;
        // Each later call hands out one sorted piece, and false ends the caller's write loop.
        if (!mOrder.takeLateSorted(piece)) {
            return false;
        }
        mRecordBatch.push_back(std::move(piece));
    } catch (const std::exception& e) {
        gFastQLogger.critical("    %s: %s", "mGetRecordsFromQueue", e.what());
        mWriterThreadError.store(true);
        return false;
    }
    return true;
}

bool FastQWriter::mAlignerGone() const { return mAlignerExitedEarly.load(); }

bool FastQWriter::mOpenNamedPipe() {
    // A non-blocking open fails with ENXIO until the aligner has opened the pipe for reading; polling
    // instead of blocking lets the writer give up when the aligner is gone before it ever read.
    while (true) {
        mNamedPipeFd = open(mR2OutputPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (mNamedPipeFd >= 0) {
            break;
        }
        if (errno != ENXIO && errno != EINTR) {
            gFastQLogger.critical("    %s: Got fileDescriptor = -1 for the named pipe. errno desc: %s. Exiting...",
                                  "mWriteToNamedPipe", strerror(errno));
            return false;
        }
        if (mAlignerGone()) {
            return false;
        }
        std::this_thread::sleep_for(kPipeOpenPoll);
    }
    struct stat status {};
    // Rejects a path that opened but is not a FIFO.
    if (fstat(mNamedPipeFd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        gFastQLogger.critical("    %s: %s is not a named pipe. Exiting...", "mWriteToNamedPipe", mR2OutputPath.c_str());
        return false;
    }
    return true;
}

// Loops over partial writes. A full non-blocking pipe gives EAGAIN, and the loop then polls up to
// 10 ms for room, checking the aligner flag each round. POLLERR or POLLHUP, or EPIPE, means the
// reading end is closed; that is recorded as the aligner exiting early, without a critical log
// line.
bool FastQWriter::mWritePipeBytes(const char* data, uint64_t size) {
    while (size > 0) {
        if (mAlignerGone()) {
            return false;
        }
        const ssize_t written = write(mNamedPipeFd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<uint64_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            pollfd entry{mNamedPipeFd, POLLOUT, 0};
            poll(&entry, 1, 10);
            if ((entry.revents & (POLLERR | POLLHUP)) != 0) {
                mAlignerExitedEarly.store(true);
                return false;
            }
            continue;
        }
        if (errno == EPIPE) {
            mAlignerExitedEarly.store(true);
            return false;
        }
        gFastQLogger.critical("    %s: Failed to write reads to named pipe ! errno desc: %s. Exiting...",
                              "mWriteToNamedPipe", strerror(errno));
        return false;
    }
    return true;
}

bool FastQWriter::mFlushPipeBuffer() {
    if (mPipeBuffer.empty()) {
        return true;
    }
    // The buffer is cleared even when the write fails.
    const bool written = mWritePipeBytes(mPipeBuffer.data(), mPipeBuffer.size());
    mPipeBuffer.clear();
    return written;
}

void FastQWriter::mWriteToNamedPipe() {
    if (!mOpenNamedPipe()) {
        mExitThreadOnError();
        return;
    }
    // A failed resize only warns; the capacity read back below is what the limits use.
    if (fcntl(mNamedPipeFd, F_SETPIPE_SZ, static_cast<int>(mMaxWriteBufferSize)) < 0) {
        gFastQLogger.warning("    Failed to set pipe buffer size to 1MB");
    }
    const long capacity = fcntl(mNamedPipeFd, F_GETPIPE_SZ);
    gFastQLogger.info("    Pipe buffer size: %ld", capacity);
    if (capacity <= 0) {
        gFastQLogger.critical("    %s: pipeTotalBufferSize is set to %i, this should always be > 0. Exiting...",
                              "mWriteToNamedPipe", static_cast<int>(capacity));
        mExitThreadOnError();
        return;
    }
    mPipeCapacity = static_cast<uint64_t>(capacity);
    const uint64_t initialLimit = std::min(mWriteBufferSize, mPipeCapacity);
    // Both limits are capped at the pipe capacity: with a 64 KiB pipe and larger configured sizes,
    // both become 64 KiB.
    const uint64_t maximumLimit = std::min(mMaxWriteBufferSize, mPipeCapacity);
    uint64_t limit = initialLimit;
    bool grown = false;
    mPipeBuffer.reserve(initialLimit);

    while (mGetRecordsFromQueue()) {
        for (const RecordPair& record : mRecordBatch) {
            const std::string& text = record.second;
            const uint64_t length = text.size();
            // Flushes before the text would reach the limit. A limit raised for a long record
            // drops back to the initial one after the next flush.
            if (mPipeBuffer.size() + length >= limit && !mPipeBuffer.empty()) {
                if (!mFlushPipeBuffer()) {
                    mExitThreadOnError();
                    return;
                }
                if (grown) {
                    grown = false;
                    limit = initialLimit;
                }
            }
            if (length >= limit && maximumLimit > limit) {
                // A 70000-byte record with a 65536 limit and a 1 MiB maximum raises the limit to
                // 131072.
                limit = std::min(nextPowerOfTwoAbove(length), maximumLimit);
                grown = true;
            }
            // If even the maximum is too small, the buffer is flushed and the record is written
            // directly.
            if (length < limit) {
                mPipeBuffer.append(text);
            } else if (!mFlushPipeBuffer() || !mWritePipeBytes(text.data(), length)) {
                // A record too large for any buffer goes out on its own.
                mExitThreadOnError();
                return;
            }
        }
        // Each batch ends with a flush, so its records do not wait in the buffer while the queue
        // is idle.
        if (!mFlushPipeBuffer()) {
            mExitThreadOnError();
            return;
        }
        mRecordBatch.clear();
    }
    gFastQLogger.info("    Closing the write end of the named pipe");
    mCleanUpFileHandles();
}

void FastQWriter::mWriteToStdOut() {
    std::string buffer;
    buffer.reserve(mWriteBufferSize);
    auto writeOut = [&buffer]() {
        std::cout.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.clear();
        return static_cast<bool>(std::cout);
    };
    while (mGetRecordsFromQueue()) {
        for (const RecordPair& record : mRecordBatch) {
            // In paired-end output, the R1 text precedes the R2 text of each record on the single
            // stream.
            const uint64_t needed = record.second.size() + (mWritePairedEnd ? record.first.size() : 0);
            // A failed write stops filling this batch, and the stream's fail state then ends the
            // outer loop.
            if (buffer.size() + needed > buffer.capacity() && !writeOut()) {
                break;
            }
            if (mWritePairedEnd) {
                buffer.append(record.first);
            }
            buffer.append(record.second);
        }
        if (!buffer.empty()) {
            writeOut();
        }
        mRecordBatch.clear();
        if (!std::cout) {
            break;
        }
    }
    // A final flush. Any stream failure, earlier or now, is logged once and routed to the error
    // path.
    if (!std::cout.flush()) {
        gFastQLogger.critical("    %s: Failed to write to standard output. errno desc: %s. Exiting...",
                              "mWriteToStdOut", strerror(errno));
        mExitThreadOnError();
    }
}

bool FastQWriter::mWriteBufferToBGZF(std::string& buffer, BGZF* file, const std::string& path) {
    const ssize_t written = bgzf_write(file, buffer.data(), buffer.size());
    if (written > 0 && static_cast<size_t>(written) == buffer.size()) {
        return true;
    }
    // The log names the BGZF error code when there is one, and errno otherwise.
    const int error = bgzfWriteError(file);
    gFastQLogger.critical("    %s", cannotWriteMessage(path, error != 0 ? error : errno).c_str());
    return false;
}

void FastQWriter::mWriteToBGZF() {
    std::string r2Buffer;
    std::string r1Buffer;
    r2Buffer.reserve(65536);
    auto openOutput = [this](const std::string& path, BGZF*& handle) {
        handle = bgzf_open(path.c_str(), BGZF_FAST_WRITE_MODE);
        if (handle == nullptr) {
            gFastQLogger.critical("    %s: Failed to open %s for writing. errno desc: %s. Exiting...", "mWriteToBGZF",
                                  path.c_str(), strerror(errno));
            return false;
        }
        // With a shared htslib thread pool, the file's compression runs on the pool's threads.
        if (mThreadPool.pool != nullptr) {
            bgzf_thread_pool(handle, mThreadPool.pool, mThreadPool.qsize);
        }
        return true;
    };
    // R1 first: once the R2 file exists, so does every output of the run, and a stop that removes the outputs
    // after seeing R2 leaves none behind.
    if (mWritePairedEnd) {
        r1Buffer.reserve(65536);
        if (!openOutput(mR1OutputPath, mR1BGZF)) {
            mExitThreadOnError();
            return;
        }
    }
    if (!openOutput(mR2OutputPath, mR2BGZF)) {
        mExitThreadOnError();
        return;
    }
    // Writes the buffer out first when the text would overflow its reserved capacity. A text
    // larger than the capacity just grows the buffer.
    auto add = [this](std::string& buffer, const std::string& text, BGZF* file, const std::string& path) {
        if (buffer.size() + text.size() > buffer.capacity() && !buffer.empty()) {
            if (!mWriteBufferToBGZF(buffer, file, path)) {
                return false;
            }
            buffer.clear();
        }
        buffer.append(text);
        return true;
    };
    auto drain = [this](std::string& buffer, BGZF* file, const std::string& path) {
        if (buffer.empty()) {
            return true;
        }
        const bool written = mWriteBufferToBGZF(buffer, file, path);
        buffer.clear();
        return written;
    };
    while (mGetRecordsFromQueue()) {
        for (const RecordPair& record : mRecordBatch) {
            if (!add(r2Buffer, record.second, mR2BGZF, mR2OutputPath) ||
                (mWritePairedEnd && !add(r1Buffer, record.first, mR1BGZF, mR1OutputPath))) {
                mExitThreadOnError();
                return;
            }
        }
        // Both buffers are drained at the end of each batch, so a batch's R2 and R1 texts reach
        // their files together.
        if (!drain(r2Buffer, mR2BGZF, mR2OutputPath) || (mWritePairedEnd && !drain(r1Buffer, mR1BGZF, mR1OutputPath))) {
            mExitThreadOnError();
            return;
        }
        mRecordBatch.clear();
    }
    mCleanUpFileHandles();
}

// Sets the error flag first, so mGetRecordsFromQueue drops blocks and skips the later passes'
// records. It then loops until the producers have stopped and the queue is empty.
void FastQWriter::mExitThreadOnError() {
    mWriterThreadError.store(true);
    mRecordBatch.clear();
    gFastQLogger.debug("    %s: Clearing mValidReadsWriteQueue and waiting for consumers to exit...",
                       "mExitThreadOnError");
    while (mGetRecordsFromQueue()) {
        mRecordBatch.clear();
    }
    mCleanUpFileHandles();
    gFastQLogger.debug("    %s: Exiting...", "mExitThreadOnError");
}

// Each handle is reset after closing, so a later call, such as the destructor's, does nothing
// more. A nonzero close result from closeBgzf is logged and sets the error flag.
void FastQWriter::mCleanUpFileHandles() {
    if (mNamedPipeFd >= 0) {
        if (close(mNamedPipeFd) < 0) {
            gFastQLogger.critical("    fclose on named pipe failed, return code: %i. errno desc: %s", -1,
                                  strerror(errno));
            mWriterThreadError.store(true);
        }
        mNamedPipeFd = -1;
    }
    auto closeOutput = [this](BGZF*& handle, const std::string& path) {
        if (handle == nullptr) {
            return;
        }
        const int error = closeBgzf(handle);
        if (error != 0) {
            gFastQLogger.critical("    %s", cannotWriteMessage(path, error).c_str());
            mWriterThreadError.store(true);
        }
        handle = nullptr;
    };
    closeOutput(mR2BGZF, mR2OutputPath);
    closeOutput(mR1BGZF, mR1OutputPath);
}
