#pragma once

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/thread_pool.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BlockOrder.h"
#include "HandoffQueue.h"
#include "Logger.h"

extern Logger gFastQLogger;

// Mode of the BGZF files Readforge writes: compression level 1. The level changes only the size of a file (by
// about a tenth), never what it decodes to, and compresses three to four times faster than the default level.
inline constexpr const char* BGZF_FAST_WRITE_MODE = "w1";

enum FastQOutputType : int32_t { OUTPUT_NAMED_PIPE = 0, OUTPUT_STDOUT = 1, OUTPUT_BGZF = 2 };

using RecordPairQueue = HandoffQueue<RecordBlock>;

// The single consumer of a library's valid-reads queue: writes the record texts byte for byte to
// the aligner's named pipe, to standard output or to BGZF files, in the order BlockOrder gives them, so that
// the same input gives the same output at any thread count. Failures set the writer-error flag.
class FastQWriter {
public:
    FastQWriter(FastQOutputType outputType, const std::pair<std::string, std::string>& outputPaths,
                htsThreadPool& threadPool, RecordPairQueue& validReadsWriteQueue, std::atomic<bool>& producersRunning,
                std::atomic<bool>& alignerExitedEarly, std::atomic<bool>& writerThreadError,
                unsigned long maxRecordsPerDequeue, bool writePairedEnd, uint32_t inputFiles);
    ~FastQWriter();
    FastQWriter(const FastQWriter&) = delete;
    FastQWriter& operator=(const FastQWriter&) = delete;

    // Thread entry: runs the sink of the output type until the queue is drained or a failure.
    void writeFastQRecords();

    bool mGetRecordsFromQueue();
    void mWriteToNamedPipe();
    void mWriteToStdOut();
    void mWriteToBGZF();
    bool mWriteBufferToBGZF(std::string& buffer, BGZF* file, const std::string& path);
    void mExitThreadOnError();
    void mCleanUpFileHandles();

    // Largest pipe write buffer; exposed for tests.
    uint64_t writeBufferCapacity() const { return mPipeBuffer.capacity(); }

private:
    bool mOpenNamedPipe();
    bool mWritePipeBytes(const char* data, uint64_t size);
    bool mFlushPipeBuffer();
    bool mAlignerGone() const;

    FastQOutputType mOutputType;
    std::string mR1OutputPath;
    std::string mR2OutputPath;
    htsThreadPool mThreadPool;
    RecordPairQueue& mValidReadsWriteQueue;
    std::atomic<bool>& mProducersRunning;
    std::atomic<bool>& mAlignerExitedEarly;
    std::atomic<bool>& mWriterThreadError;
    uint64_t mMaxRecordsPerDequeue;
    uint64_t mWriteBufferSize = 16384;
    uint64_t mMaxWriteBufferSize = 1048576;
    bool mWritePairedEnd;
    int mNamedPipeFd = -1;
    BGZF* mR1BGZF = nullptr;
    BGZF* mR2BGZF = nullptr;
    std::vector<RecordBlock> mBlockBatch;
    std::vector<RecordPair> mRecordBatch;
    BlockOrder mOrder;
    bool mLateRecordsBegun = false;  // the records of the later passes are being taken

    std::string mPipeBuffer;
    uint64_t mPipeCapacity = 0;
};
