#include "QueueHandoff.h"

#include "Annotator.h"
#include "LibraryThresholds.h"

namespace {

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

void prepareValidReadsForWrite(std::vector<ReadPairQueueElement*>& batch, RecordPairQueue& queue,
                               const moodycamel::ProducerToken& token, bool writePairedEnd) {
    std::vector<RecordPair> records;
    records.reserve(batch.size());
    for (ReadPairQueueElement* element : batch) {
        records.push_back(formatRecordPair(*element, writePairedEnd));
        delete element;
    }
    batch.clear();
    enqueueItems(queue, token, records, VALID_READS_WRITE_QUEUE_THRESHOLD, ENQUEUE_TIMEOUT_SECONDS, true);
}
