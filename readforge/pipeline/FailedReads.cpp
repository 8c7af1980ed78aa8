/*
 * Formats rejected read pairs as CSV lines and streams them into a gzip file on a dedicated writer
 * thread. Annotation threads push heap-allocated QFFailureMessage pointers onto the FailureQueue.
 * writeQFFailedReadsCSV drains them in batches, formats each with appendFailedReadLine, frees it,
 * and writes the whole batch with one gzwrite. A write, flush or close failure is logged and sets
 * gWriterThreadError, and the gzFile is closed on every return path.
 */
#include "FailedReads.h"

#include <cerrno>
#include <vector>

#include "ProcessFlags.h"
#include "WriteFailure.h"
#include "WriterLoop.h"

QFFailureMessage::QFFailureMessage(QFFailureType type, std::string readName_, std::string r1Sequence_,
                                   std::string r2Sequence_, std::string cellLabelRead_, std::string detail_)
    : failureType(type),
      detail(std::move(detail_)),
      readName(std::move(readName_)),
      r1Sequence(std::move(r1Sequence_)),
      r2Sequence(std::move(r2Sequence_)),
      cellLabelRead(std::move(cellLabelRead_)) {}

// Function-local static, built once on first call; each text starts with the numeric code and a
// colon.
const std::map<QFFailureType, std::string>& qfFailureTypeTexts() {
    static const std::map<QFFailureType, std::string> QFFailureTypeToStringMap = {
        {QF_NO_FAILURE, "0:No quality issue"},   {QF_OVERLAP_ERASES_R2, "1:Overlap erases R2"},
        {QF_SHORT_READ, "2:Short read seq(s)"},  {QF_HIGH_SNF, "3:High SNF detected"},
        {QF_LOW_MEAN_QUALITY, "4:Low mean BQS"}, {QF_CELL_LABEL_UNKNOWN, "5:Cell label unknown"},
        {QF_INVALID_UMI, "6:Invalid UMI"},
    };
    return QFFailureTypeToStringMap;
}

void appendFailedReadLine(std::string& buffer, const QFFailureMessage& message) {
    // at() throws std::out_of_range for a type missing from the map. The detail follows the type
    // text with no separator added, e.g. "2:Short read seq(s)" + detail + ",\"name\",ACGT,TTGA".
    buffer += qfFailureTypeTexts().at(message.failureType);
    buffer += message.detail;
    buffer += ",\"";
    buffer += message.readName;
    buffer += "\",";
    buffer += message.r1Sequence;
    buffer += ',';
    buffer += message.r2Sequence;
    // The cell-label column is written only when non-empty, so lines carry either four or five
    // fields.
    if (!message.cellLabelRead.empty()) {
        buffer += ',';
        buffer += message.cellLabelRead;
    }
    buffer += '\n';
}

void writeQFFailedReadsCSV(FailureQueue& failedReadsWriteQueue, gzFile file, const std::string& path,
                           std::atomic<bool>& annotationRunning) {
    // Builds the static map here, before the first batch is formatted.
    qfFailureTypeTexts();
    // zlib keeps the cause of a failed write with the file: "<path>: No space left on device".
    auto reportGzipError = [file]() {
        // Receives the zlib error code; only the message text is logged.
        int number = 0;
        gLogger.critical("Cannot write %s", gzerror(file, &number));
        gWriterThreadError.store(true);
    };
    std::string buffer;
    // Reserved once and cleared after each batch, so the capacity carries over from batch to
    // batch.
    buffer.reserve(5120000);
    const bool written = drainQueueInBulk<QFFailureMessage>(
        failedReadsWriteQueue, annotationRunning, 10000, [&](std::vector<QFFailureMessage*>& batch) {
            for (QFFailureMessage* message : batch) {
                appendFailedReadLine(buffer, *message);
                delete message;
            }
            // An empty batch counts as success, because gzwrite of zero bytes also returns 0,
            // which here would read as a failure.
            const bool ok = buffer.empty() || gzwrite(file, buffer.data(), static_cast<unsigned>(buffer.size())) > 0;
            buffer.clear();
            if (!ok) {
                reportGzipError();
            }
            return ok;
        });
    if (!written) {
        gzclose(file);
        return;
    }
    // Z_FINISH completes the gzip stream, so write errors surface before the close.
    if (gzflush(file, Z_FINISH) != Z_OK) {
        reportGzipError();
        gzclose(file);
        return;
    }
    // errno is cleared so that a value after a failed gzclose comes from this close.
    errno = 0;
    if (gzclose(file) != Z_OK) {
        gLogger.critical("%s", cannotWriteMessage(path, errno).c_str());
        gWriterThreadError.store(true);
    }
}
