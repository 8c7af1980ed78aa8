/*
 * Moves filed pairs and failure messages from a pass's batches onto the library queues, each kind
 * with its own queue limit and the shared enqueue timeout. It also frees anything a pass still
 * holds when its batches are destroyed.
 */
#include "PassHandOff.h"

#include <limits>

#include "LibraryThresholds.h"
#include "QueueHandoff.h"

PassBatches::~PassBatches() {
    for (auto* list : {&pass2, &valid, &pass3}) {
        for (ReadPairQueueElement* element : *list) {
            delete element;
        }
    }
    for (QFFailureMessage* message : failed) {
        delete message;
    }
}

void handOnPass2(std::vector<ReadPairQueueElement*>& batch, LibraryQueues& queues, ThreadTokens& tokens) {
    // With no limit, pass-2 batches are enqueued at once; only a failed enqueue throws.
    enqueueItems(queues.pass2, tokens.pass2, batch, NO_QUEUE_LIMIT, ENQUEUE_TIMEOUT_SECONDS, true);
}

void handOnValid(std::vector<ReadPairQueueElement*>& batch, LibraryQueues& queues, ThreadTokens& tokens,
                 bool writePairedEnd) {
    prepareValidReadsForWrite(batch, queues.valid, tokens.valid, writePairedEnd);
}

void handOnPass3(std::vector<ReadPairQueueElement*>& batch, LibraryQueues& queues, ThreadTokens& tokens) {
    enqueueItems(queues.pass3, tokens.pass3, batch, PASS3_READS_WRITE_QUEUE_THRESHOLD, ENQUEUE_TIMEOUT_SECONDS, true);
}

void handOnFailed(std::vector<QFFailureMessage*>& batch, LibraryQueues& queues, ThreadTokens& tokens) {
    enqueueItems(queues.failed, tokens.failed, batch, FAILED_READS_QUEUE_LIMIT, ENQUEUE_TIMEOUT_SECONDS, true);
}

// Example: "I5" gives 40 and 20 above the offset 33, so the mean is 30.0.
double meanQuality(const std::string& quality) {
    uint64_t sum = 0;
    for (const char c : quality) {
        sum += static_cast<uint8_t>(static_cast<uint8_t>(c) - 33);
    }
    return static_cast<double>(sum) / static_cast<double>(quality.size());
}
