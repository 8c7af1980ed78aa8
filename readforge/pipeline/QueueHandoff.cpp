/*
 * Turns valid read pairs into annotated FASTQ text and queues it for the writer in blocks of many
 * records. R2 text always goes into the second half of the RecordPair. R1 text, under R2's name,
 * goes into the first half only for paired-end output. Each handed-on block raises a process-wide
 * maximum R2 length, which stays until resetLongestQueuedR2Length.
 */
#include "QueueHandoff.h"

#include <algorithm>
#include <atomic>

#include "Annotator.h"
#include "LibraryThresholds.h"

namespace {

std::atomic<uint64_t> gLongestQueuedR2Length{0};

void noteR2Length(uint64_t length) {
    uint64_t longest = gLongestQueuedR2Length.load(std::memory_order_relaxed);
    // On failure, compare_exchange_weak reloads longest, so the loop retries only while the stored
    // value is still below length; it ends as soon as the stored value is at least length.
    while (length > longest && !gLongestQueuedR2Length.compare_exchange_weak(longest, length)) {
    }
}

void appendRecord(std::string& out, const std::string& name, const std::string& sequence, const std::string& quality) {
    out += '@';
    out += name;
    out += '\n';
    out += sequence;
    out += "\n+\n";
    out += quality;
    out += '\n';
}

}  // namespace

RecordPair formatRecordPair(const ReadPairQueueElement& element, bool writePairedEnd) {
    ValidTexts out;
    appendValidRecord(out, element, writePairedEnd);
    return std::move(out.texts);
}

void appendValidRecord(ValidTexts& out, const ReadPairQueueElement& element, bool writePairedEnd) {
    appendRecord(out.texts.second, element.r2_name, element.r2_sequence, element.r2_quality);
    if (writePairedEnd) {
        appendRecord(out.texts.first, element.r2_name, element.r1_sequence, element.r1_quality);
    }
    out.longestR2 = std::max<uint64_t>(out.longestR2, element.r2_sequence.size());
    ++out.records;
}

namespace {

// Moves the gathered texts into the block and resets out for the next gathering before waiting on
// the queue. Example: a threshold of 100000 records allows 200 queued items.
void handOnBlock(ValidTexts& out, RecordBlock&& block, RecordPairQueue& queue, const moodycamel::ProducerToken& token) {
    noteR2Length(out.longestR2);
    std::vector<RecordBlock> items;
    block.texts = std::move(out.texts);
    items.push_back(std::move(block));
    out = ValidTexts();
    // The queue's limit counts records; an item carries up to a hand-off batch of them.
    enqueueItems(queue, token, items, validItemsFor(VALID_READS_WRITE_QUEUE_THRESHOLD), ENQUEUE_TIMEOUT_SECONDS, true);
}

}  // namespace

void handOnValidTexts(ValidTexts& out, RecordPairQueue& queue, const moodycamel::ProducerToken& token) {
    // A later pass with nothing gathered queues nothing, unlike handOnChunkTexts.
    if (out.records == 0) {
        return;
    }
    handOnBlock(out, RecordBlock{}, queue, token);
}

void handOnChunkTexts(ValidTexts& out, const ChunkPosition& position, uint32_t part, bool chunkEnd,
                      RecordPairQueue& queue, const moodycamel::ProducerToken& token) {
    handOnBlock(out, RecordBlock{{}, position, part, chunkEnd}, queue, token);
}

uint64_t longestQueuedR2Length() { return gLongestQueuedR2Length.load(); }

void resetLongestQueuedR2Length() { gLongestQueuedR2Length.store(0); }

void prepareValidReadsForWrite(std::vector<ReadPairQueueElement*>& batch, RecordPairQueue& queue,
                               const moodycamel::ProducerToken& token, bool writePairedEnd) {
    ValidTexts out;
    for (ReadPairQueueElement* element : batch) {
        appendValidRecord(out, *element, writePairedEnd);
        // The pairs are freed here, so the caller must not use them again; clearing the batch
        // keeps PassBatches from freeing them a second time.
        delete element;
    }
    batch.clear();
    handOnValidTexts(out, queue, token);
}
