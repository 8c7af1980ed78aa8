#include "QueueHandoff.h"

#include <algorithm>
#include <atomic>

#include "Annotator.h"
#include "LibraryThresholds.h"

namespace {

std::atomic<uint64_t> gLongestQueuedR2Length{0};

void noteR2Length(uint64_t length) {
    uint64_t longest = gLongestQueuedR2Length.load(std::memory_order_relaxed);
    while (length > longest && !gLongestQueuedR2Length.compare_exchange_weak(longest, length)) {
    }
}

void appendRecord(std::string& out, const std::string& name, const std::string& sequence, const std::string& quality) {
    out.reserve(name.size() + sequence.size() + quality.size() + 6);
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
    RecordPair record;
    appendRecord(record.second, element.r2_name, element.r2_sequence, element.r2_quality);
    if (writePairedEnd) {
        appendRecord(record.first, element.r2_name, element.r1_sequence, element.r1_quality);
    }
    return record;
}

uint64_t longestQueuedR2Length() { return gLongestQueuedR2Length.load(); }

void resetLongestQueuedR2Length() { gLongestQueuedR2Length.store(0); }

void prepareValidReadsForWrite(std::vector<ReadPairQueueElement*>& batch, RecordPairQueue& queue,
                               const moodycamel::ProducerToken& token, bool writePairedEnd) {
    std::vector<RecordPair> records;
    records.reserve(batch.size());
    uint64_t longest = 0;
    for (ReadPairQueueElement* element : batch) {
        longest = std::max<uint64_t>(longest, element->r2_sequence.size());
        records.push_back(formatRecordPair(*element, writePairedEnd));
        delete element;
    }
    batch.clear();
    noteR2Length(longest);
    enqueueItems(queue, token, records, VALID_READS_WRITE_QUEUE_THRESHOLD, ENQUEUE_TIMEOUT_SECONDS, true);
}
