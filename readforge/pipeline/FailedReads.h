#pragma once

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "HandoffQueue.h"

enum QFFailureType : int32_t {
    QF_NO_FAILURE = 0,
    QF_OVERLAP_ERASES_R2 = 1,
    QF_SHORT_READ = 2,
    QF_HIGH_SNF = 3,
    QF_LOW_MEAN_QUALITY = 4,
    QF_CELL_LABEL_UNKNOWN = 5,
    QF_INVALID_UMI = 6,
};

// One rejected read pair, one line of the failed-reads CSV.
struct QFFailureMessage {
    QFFailureMessage(QFFailureType type, std::string readName, std::string r1Sequence, std::string r2Sequence,
                     std::string cellLabelRead, std::string detail);
    QFFailureType failureType;
    std::string detail;
    std::string readName;
    std::string r1Sequence;
    std::string r2Sequence;
    std::string cellLabelRead;
};

using FailureQueue = HandoffQueue<QFFailureMessage*>;

const std::map<QFFailureType, std::string>& qfFailureTypeTexts();

// Appends the CSV line of a message: type text and detail, quoted name, R1, R2[, cell-label read].
void appendFailedReadLine(std::string& buffer, const QFFailureMessage& message);

// Body of the failed-reads writer thread: drains the queue into the gzip file until the
// annotation threads are done, then closes the file.
void writeQFFailedReadsCSV(FailureQueue& failedReadsWriteQueue, gzFile file, const std::string& path,
                           std::atomic<bool>& annotationRunning);
