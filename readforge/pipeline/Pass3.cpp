/*
 * Runs the third annotation pass over pairs read back from the intermediate FASTQ. Each record's
 * name is split back into R1 sequence, R1 quality and R2 name, and the annotator is asked again
 * for a cell label and UMI. The pair is then filed as valid or, when filtered output is on, as a
 * failure message. Filed items wait in a PassBatches and go to the library queues once a batch
 * reaches the hand-off size, checked after each parser group. Before each return the group is
 * handed back to the parser.
 */
#include "Constants.h"
#include "PassHandOff.h"
#include "Passes.h"
#include "ProcessFlags.h"

namespace {

constexpr unsigned long PROGRESS_INTERVAL = 10000000;

// Rebuilds a pair from its intermediate record: name = R1 sequence|R1 quality|JSON|read name.
std::unique_ptr<ReadPairQueueElement> elementFromRecord(klibpp::KSeq& record, bool atac) {
    // Example: a name "ACGT|IIII|{...}|r7" gives p1 = 4 and p2 = 9, so R1 is "ACGT", its quality
    // "IIII", and r2_name "{...}|r7", whose prefix the caller drops later.
    auto element = std::make_unique<ReadPairQueueElement>();
    const size_t p1 = record.name.find(PASS3_DELIM_STR);
    const size_t p2 = p1 == std::string::npos ? std::string::npos : record.name.find(PASS3_DELIM_STR, p1 + 1);
    // Fewer than two delimiters means the record does not have the layout appendPass3Record
    // writes; the exception leaves the pass, and PassBatches frees what it held.
    if (p2 == std::string::npos) {
        throw std::runtime_error("Malformed pass-3 intermediate record: " + record.name);
    }
    element->r1_sequence = record.name.substr(0, p1);
    element->r1_quality = record.name.substr(p1 + 1, p2 - p1 - 1);
    element->r2_name = record.name.substr(p2 + 1);
    element->r2_sequence = std::move(record.seq);
    element->r2_quality = std::move(record.qual);
    // appendPass3Record writes the index sequence after a space, so the FASTQ parser delivers it
    // as the record's comment; for other assays it is not filled.
    if (atac) {
        element->index_sequence = std::move(record.comment);
    }
    return element;
}

// Drops the intermediate cell-label JSON and its "|" from the front of the R2 read name.
void dropIntermediatePrefix(std::string& name) {
    const size_t bar = name.find(PASS3_DELIM_STR);
    if (bar != std::string::npos) {
        name.erase(0, bar + 1);
    }
}

}  // namespace

void processReadPairsPass3(fastx_parser::FastxParser<klibpp::KSeq>& pass3Parser, LibraryQueues& queues,
                           ThreadTokens& tokens, CellLabelService& annotator, ReadQualityMetrics& metrics,
                           const ReadforgeConfiguration& config, CellKeyStatistics& statistics) {
    // Counters are gathered per thread and added to the shared metrics only when valid pairs are
    // handed on and at the end. They are reset after each merge, so nothing is counted twice.
    ReadQualityMetrics local;
    PassBatches batches;
    auto group = pass3Parser.getReadGroup();
    const bool atac = config.assay == AssayType::ATAC;
    auto handOnValidPairs = [&]() {
        metrics += local;
        handOnValid(batches.valid, queues, tokens, config.writePairedEnd);
        outputProgress(metrics, false, false, PROGRESS_INTERVAL);
        local = ReadQualityMetrics();
    };
    while (!anyStopFlag() && pass3Parser.refill(group)) {
        for (klibpp::KSeq& record : group) {
            std::unique_ptr<ReadPairQueueElement> element = elementFromRecord(record, atac);
            // A code of 2 files the pair as valid; 0 counts it as lacking a UMI, and any other
            // value as lacking a cell label.
            const size_t code = annotator.getCellLabelAndUMI(*element, 3, statistics, config.includeCellKey);
            if (code == 2) {
                dropIntermediatePrefix(element->r2_name);
                // The batch now owns the pair; release keeps unique_ptr from freeing it.
                batches.valid.push_back(element.release());
                local.pass3Annotations++;
                local.passingReads++;
                continue;
            }
            (code == 0 ? local.readsWithoutUmi : local.readsWithoutCellLabel)++;
            // Without filtered output, the failed pair is freed when element goes out of scope.
            if (config.writeFilteredReadPairs) {
                dropIntermediatePrefix(element->r2_name);
                batches.failed.push_back(new QFFailureMessage(
                    code == 0 ? QF_INVALID_UMI : QF_CELL_LABEL_UNKNOWN, std::move(element->r2_name),
                    std::move(element->r1_sequence), std::move(element->r2_sequence),
                    code == 0 ? std::string() : std::move(element->index_sequence), ""));
            }
        }
        // Once the aligner has stopped, the batches are not handed on; the PassBatches destructor
        // frees them. Local counters are not merged on this path.
        if (gStarExitedEarly.load()) {
            pass3Parser.finishedWithGroup(group);
            return;
        }
        // Sizes are checked once per parser group, so a batch can exceed HANDOFF_BATCH_SIZE by up
        // to one group's records.
        if (batches.valid.size() >= HANDOFF_BATCH_SIZE) handOnValidPairs();
        if (batches.failed.size() >= HANDOFF_BATCH_SIZE) handOnFailed(batches.failed, queues, tokens);
    }
    // Final flush of whatever the last groups left below the hand-off size.
    metrics += local;
    if (!batches.valid.empty()) {
        handOnValid(batches.valid, queues, tokens, config.writePairedEnd);
        outputProgress(metrics, false, false, PROGRESS_INTERVAL);
    }
    if (!batches.failed.empty()) handOnFailed(batches.failed, queues, tokens);
    pass3Parser.finishedWithGroup(group);
}
