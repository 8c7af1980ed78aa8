#pragma once

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FastQWriter.h"
#include "Util.h"

struct ReadPairQueueElement;

inline constexpr double ENQUEUE_TIMEOUT_SECONDS = 5400.0;
inline constexpr unsigned long NO_QUEUE_LIMIT = std::numeric_limits<unsigned long>::max();
inline constexpr unsigned long FAILED_READS_QUEUE_LIMIT = 1000000;
inline constexpr size_t HANDOFF_BATCH_SIZE = 500;

// Moves all items into the queue in one bulk operation once the queue holds no more than `limit`
// items, waiting in 100-microsecond steps meanwhile; on a failed enqueue or after `timeoutSeconds`
// it throws std::runtime_error (or returns false and keeps the items when throwOnFailure is off).
template <typename T>
bool enqueueItems(HandoffQueue<T>& queue, const moodycamel::ProducerToken& token, std::vector<T>& items,
                  unsigned long limit, double timeoutSeconds, bool throwOnFailure) {
    static const std::chrono::microseconds sleepTime(100);
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (queue.size_approx() <= limit) {
            if (queue.enqueue_bulk(const_cast<moodycamel::ProducerToken&>(token),
                                   std::make_move_iterator(items.begin()), items.size())) {
                items.clear();
                return true;
            }
            if (throwOnFailure) {
                throw std::runtime_error("Failed to enqueue !");
            }
            return false;
        }
        std::this_thread::sleep_for(sleepTime);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > timeoutSeconds) {
            if (throwOnFailure) {
                throw std::runtime_error("Failed to enqueue after waiting for " +
                                         doubleToStringWithPrecision(timeoutSeconds, 2) + " seconds.");
            }
            return false;
        }
    }
}

// Builds the annotated FASTQ record text of a valid pair: R2, and R1 with paired-end output.
RecordPair formatRecordPair(const ReadPairQueueElement& element, bool writePairedEnd);

// The record texts of valid pairs gathered by one thread: one queue item carries the texts of up to a batch of
// pairs, one after another, so that neither the producers nor the writer handle each record on its own.
struct ValidTexts {
    RecordPair texts;
    size_t records = 0;
    uint64_t longestR2 = 0;
};

// The number of valid-text items that carries no more than `records` records (at least one item): the bound of
// the valid-record queue and of what the writer takes from it at once are counted in records.
inline unsigned long validItemsFor(unsigned long records) {
    return std::max<unsigned long>(records / HANDOFF_BATCH_SIZE, 1);
}

// Appends the annotated record text of a valid pair (as formatRecordPair builds it).
void appendValidRecord(ValidTexts& out, const ReadPairQueueElement& element, bool writePairedEnd);

// Queues the texts gathered by a later pass as one item and starts a new gathering; nothing happens when none is
// gathered. The writer puts these records after those of the first pass, in an order of their own.
void handOnValidTexts(ValidTexts& out, RecordPairQueue& queue, const moodycamel::ProducerToken& token);

// Queues the texts of the valid pairs of one part of an input chunk (of the first pass) as one item, even when
// there is none: the writer puts the parts back in input order and waits for each, up to the chunk's end.
void handOnChunkTexts(ValidTexts& out, const ChunkPosition& position, uint32_t part, bool chunkEnd,
                      RecordPairQueue& queue, const moodycamel::ProducerToken& token);

// Length of the longest R2 sequence queued for writing since the last reset (the aligner refuses
// reads beyond a length).
uint64_t longestQueuedR2Length();
void resetLongestQueuedR2Length();

// Turns a batch of valid pairs into record texts, deletes the pairs and queues the texts as one item.
void prepareValidReadsForWrite(std::vector<ReadPairQueueElement*>& batch, RecordPairQueue& queue,
                               const moodycamel::ProducerToken& token, bool writePairedEnd);
