/*
 * Writes pairs waiting for pass 3 to a BGZF-compressed intermediate FASTQ, which pass 3 reads
 * back. R1 sequence and quality are packed into the record name ahead of the R2 name, the index
 * sequence follows as comment, and the R2 sequence and quality form the body. The writer thread
 * takes queued pairs in bulk, frees each once its text is buffered, writes one buffer per batch
 * and closes the file at the end.
 */
#include "Pass3File.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "Annotator.h"
#include "Constants.h"
#include "ProcessFlags.h"
#include "WriteFailure.h"
#include "WriterLoop.h"

// Example: R1 "AC"/"II", r2_name "{}|r1", index "GG" and R2 "TT"/"JJ" append "@AC|II|{}|r1
// GG\nTT\n+\nJJ\n".
void appendPass3Record(std::string& buffer, const ReadPairQueueElement& element) {
    buffer += '@';
    buffer += element.r1_sequence;
    buffer += PASS3_DELIM_STR;
    buffer += element.r1_quality;
    buffer += PASS3_DELIM_STR;
    buffer += element.r2_name;
    buffer += ' ';
    buffer += element.index_sequence;
    buffer += '\n';
    buffer += element.r2_sequence;
    buffer += "\n+\n";
    buffer += element.r2_quality;
    buffer += '\n';
}

void writePass3ReadsToFastQ(ElementQueue& pass3ReadsWriteQueue, BGZF* file, const std::string& path,
                            std::atomic<bool>& pass3WriterRunning) {
    std::string buffer;
    buffer.reserve(2560000);
    const bool written = drainQueueInBulk<ReadPairQueueElement>(
        pass3ReadsWriteQueue, pass3WriterRunning, 5000, [&](std::vector<ReadPairQueueElement*>& batch) {
            gLogger.debug("    Writing %lu reads to pass3 file", batch.size());
            for (ReadPairQueueElement* element : batch) {
                appendPass3Record(buffer, *element);
                delete element;
            }
            // An empty batch writes nothing and counts as success; bgzf_write returns a negative
            // value on error, and zero bytes written is treated as a failure too.
            const ssize_t result = buffer.empty() ? 1 : bgzf_write(file, buffer.data(), buffer.size());
            buffer.clear();
            if (result <= 0) {
                // The BGZF error code is preferred; errno is the fallback when it reports none.
                // Returning false hands the failure back to drainQueueInBulk.
                const int error = bgzfWriteError(file);
                gLogger.critical("%s", cannotWriteMessage(path, error != 0 ? error : errno).c_str());
                gWriterThreadError.store(true);
                return false;
            }
            return true;
        });
    const int closeError = closeBgzf(file);
    // The file is always closed, but a close error is reported only after successful writes, so
    // one failure is not logged twice.
    if (written && closeError != 0) {
        gLogger.critical("%s", cannotWriteMessage(path, closeError).c_str());
        gWriterThreadError.store(true);
    }
}
