#pragma once

#include "Passes.h"
#include "QueueHandoff.h"

// Hand-on of one kind of batch to its queue; each empties the batch.
void handOnPass2(std::vector<ReadPairQueueElement*>& batch, LibraryQueues& queues, ThreadTokens& tokens);
void handOnValid(std::vector<ReadPairQueueElement*>& batch, LibraryQueues& queues, ThreadTokens& tokens,
                 bool writePairedEnd);
void handOnPass3(std::vector<ReadPairQueueElement*>& batch, LibraryQueues& queues, ThreadTokens& tokens);
void handOnFailed(std::vector<QFFailureMessage*>& batch, LibraryQueues& queues, ThreadTokens& tokens);

// Mean base quality (Phred+33) of a quality text; NaN for an empty text.
double meanQuality(const std::string& quality);
