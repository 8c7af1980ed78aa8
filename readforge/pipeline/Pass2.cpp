/*
 * Runs pass 2 from the pass-2 queue. Pairs are taken in bulk, each is annotated with pass number 2
 * and sorted: code 2 goes to the valid batch, codes 0 and 4 are counted (and written as failures
 * when asked), and any other code goes to pass 3. Batches are handed on at HANDOFF_BATCH_SIZE and
 * at the end. The loop ends at the first empty dequeue, and a set gStarExitedEarly makes it return
 * early.
 */
#include "PassHandOff.h"
#include "Passes.h"
#include "ProcessFlags.h"

namespace {

constexpr size_t PASS2_TAKE = 10000;
constexpr unsigned long PROGRESS_INTERVAL = 10000000;

}  // namespace

// Takes ownership of the element: on a failure code it is freed when `owned` goes out of scope,
// which is why its strings can be moved into the failure message.
void handleReadPairAnnotatePass2(std::vector<ReadPairQueueElement*>& valid, std::vector<QFFailureMessage*>& failed,
                                 std::vector<ReadPairQueueElement*>& pass3, ReadPairQueueElement* element,
                                 CellLabelService& annotator, CellKeyStatistics& statistics,
                                 ReadQualityMetrics& metrics, bool writeFilteredReadPairs, bool includeCellKey) {
    std::unique_ptr<ReadPairQueueElement> owned(element);
    const size_t code = annotator.getCellLabelAndUMI(*owned, 2, statistics, includeCellKey);
    if (code == 2) {
        valid.push_back(owned.release());
        metrics.pass2Annotations++;
        metrics.passingReads++;
        return;
    }
    if (code == 0 || code == 4) {
        (code == 0 ? metrics.readsWithoutUmi : metrics.readsWithoutCellLabel)++;
        if (writeFilteredReadPairs) {
            failed.push_back(new QFFailureMessage(code == 0 ? QF_INVALID_UMI : QF_CELL_LABEL_UNKNOWN,
                                                  std::move(owned->r2_name), std::move(owned->r1_sequence),
                                                  std::move(owned->r2_sequence), "", ""));
        }
        return;
    }
    pass3.push_back(owned.release());
}

void processReadPairsPass2(LibraryQueues& queues, CellLabelService& annotator, ReadQualityMetrics& metrics,
                           const ReadforgeConfiguration& config, CellKeyStatistics& statistics, ThreadTokens& tokens) {
    ReadQualityMetrics local;
    PassBatches batches;
    std::vector<ReadPairQueueElement*> taken(PASS2_TAKE);
    // Adds the local counts into the shared metrics before reporting progress, then resets them so
    // the same pairs are not added twice.
    auto handOnValidPairs = [&]() {
        metrics += local;
        handOnValid(batches.valid, queues, tokens, config.writePairedEnd);
        outputProgress(metrics, false, false, PROGRESS_INTERVAL);
        local = ReadQualityMetrics();
    };
    while (true) {
        // Without a blocking wait, an empty queue at this moment ends the loop.
        const size_t count = queues.pass2.try_dequeue_bulk(tokens.pass2Consumer, taken.begin(), PASS2_TAKE);
        if (count == 0) {
            break;
        }
        gLogger.debug("    Dequeued %lu reads for pass 2", count);
        // The pairs taken belong to this call: the ones not yet handled are freed on every early way out.
        PassBatches untreated;
        untreated.pass2.assign(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(count));
        for (size_t i = 0; i < count; ++i) {
            ReadPairQueueElement* element = untreated.pass2[i];
            untreated.pass2[i] = nullptr;
            handleReadPairAnnotatePass2(batches.valid, batches.failed, batches.pass3, element, annotator, statistics,
                                        local, config.writeFilteredReadPairs, config.includeCellKey);
            // Returns at once: the local counts and the batches gathered so far are not handed on.
            if (gStarExitedEarly.load()) {
                return;
            }
            if (batches.valid.size() >= HANDOFF_BATCH_SIZE) handOnValidPairs();
            if (batches.pass3.size() >= HANDOFF_BATCH_SIZE) handOnPass3(batches.pass3, queues, tokens);
            if (batches.failed.size() >= HANDOFF_BATCH_SIZE) handOnFailed(batches.failed, queues, tokens);
        }
    }
    // Merged before the early-exit test, so pairs handled before the end are counted even on that
    // path.
    metrics += local;
    if (gStarExitedEarly.load()) {
        return;
    }
    if (!batches.valid.empty()) {
        handOnValid(batches.valid, queues, tokens, config.writePairedEnd);
        outputProgress(metrics, false, false, PROGRESS_INTERVAL);
    }
    if (!batches.pass3.empty()) handOnPass3(batches.pass3, queues, tokens);
    if (!batches.failed.empty()) handOnFailed(batches.failed, queues, tokens);
}
