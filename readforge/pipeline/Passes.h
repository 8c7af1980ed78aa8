#pragma once

#include <atomic>
#include <vector>

#include "CellLabelService.h"
#include "FailedReads.h"
#include "FastQWriter.h"
#include "FastxParser.h"
#include "Pass3File.h"
#include "QueueHandoff.h"
#include "ReadPairChecks.h"
#include "ReadQualityMetrics.h"
#include "ReadforgeConfiguration.h"

// The four queues of a library run.
struct LibraryQueues {
    RecordPairQueue& valid;
    FailureQueue& failed;
    ElementQueue& pass2;
    ElementQueue& pass3;
};

// One annotation thread's tokens on the library's queues.
struct ThreadTokens {
    explicit ThreadTokens(LibraryQueues& queues)
        : failed(queues.failed),
          valid(queues.valid),
          pass3(queues.pass3),
          pass2(queues.pass2),
          pass2Consumer(queues.pass2) {}
    moodycamel::ProducerToken failed;
    moodycamel::ProducerToken valid;
    moodycamel::ProducerToken pass3;
    moodycamel::ProducerToken pass2;
    moodycamel::ConsumerToken pass2Consumer;
};

// Pairs and failure messages a pass has filed but not yet handed on; whatever is still held when
// it is destroyed (an exception left the pass) is freed.
struct PassBatches {
    PassBatches() = default;
    PassBatches(const PassBatches&) = delete;
    PassBatches& operator=(const PassBatches&) = delete;
    ~PassBatches();

    std::vector<ReadPairQueueElement*> pass2;
    std::vector<ReadPairQueueElement*> valid;
    std::vector<ReadPairQueueElement*> pass3;
    std::vector<QFFailureMessage*> failed;
    // Texts of valid pairs that pass 1 called at once, written straight from its reused element.
    ValidTexts validTexts;
};

// Pass 1 over one read group: checks, overlap, trimming, filters and the exact cell-label call.
void processReadsGroupPass1(fastx_parser::ReadGroup<fastx_parser::ReadPair>& group, CellLabelService& annotator,
                            const ReadforgeConfiguration& config, ReadQualityMetrics& metrics,
                            CellKeyStatistics& statistics, LibraryQueues& queues,
                            const std::atomic<bool>& pass1HandlesPass2, ThreadTokens& tokens,
                            ReadPairErrorSlot& errorSlot);

// Pass 2 on one pair: files it as valid, failed or waiting for pass 3 (ownership moves).
void handleReadPairAnnotatePass2(std::vector<ReadPairQueueElement*>& valid, std::vector<QFFailureMessage*>& failed,
                                 std::vector<ReadPairQueueElement*>& pass3, ReadPairQueueElement* element,
                                 CellLabelService& annotator, CellKeyStatistics& statistics,
                                 ReadQualityMetrics& metrics, bool writeFilteredReadPairs, bool includeCellKey);

// Pass 2 over the pass-2 queue until it is empty.
void processReadPairsPass2(LibraryQueues& queues, CellLabelService& annotator, ReadQualityMetrics& metrics,
                           const ReadforgeConfiguration& config, CellKeyStatistics& statistics, ThreadTokens& tokens);

// Pass 3 over the records read back from the intermediate file.
void processReadPairsPass3(fastx_parser::FastxParser<klibpp::KSeq>& pass3Parser, LibraryQueues& queues,
                           ThreadTokens& tokens, CellLabelService& annotator, ReadQualityMetrics& metrics,
                           const ReadforgeConfiguration& config, CellKeyStatistics& statistics);
