#pragma once

#include <htslib/bgzf.h>

#include <atomic>
#include <string>

#include "HandoffQueue.h"

struct ReadPairQueueElement;
using ElementQueue = HandoffQueue<ReadPairQueueElement*>;

inline const std::string LIBRARY_PASS_3_INTERMEDIATE_FILE_SUFFIX = "_Pass3_Intermediate.fastq.gz";

// Appends the four-line intermediate record of a pair that waits for pass 3.
void appendPass3Record(std::string& buffer, const ReadPairQueueElement& element);

// Body of the pass-3 writer thread: streams the pass-3 queue into the intermediate file until the
// running flag is cleared and the queue is empty, then closes the file.
void writePass3ReadsToFastQ(ElementQueue& pass3ReadsWriteQueue, BGZF* file, const std::string& path,
                            std::atomic<bool>& pass3WriterRunning);
