#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "Passes.h"

// A meeting point of the n annotation threads. The last to arrive runs the shared step and releases
// the others; a wait also ends when the run is stopping or a worker has ended early, so that no
// thread waits for one that will never arrive. Waiting threads sleep between looks.
class PassBarrier {
public:
    explicit PassBarrier(unsigned long threads) : _threads(threads) {}
    // True when every thread arrived (and the last ran `lastArrival`); false when the wait was abandoned.
    bool arriveAndWait(const std::function<void()>& lastArrival, const std::function<bool()>& abandon);

private:
    const unsigned long _threads;
    std::atomic<unsigned long> _arrived{0};
    std::atomic<bool> _released{false};
};

// Everything the annotation threads of one library share.
struct AnnotationShared {
    AnnotationShared(CellLabelService& annotator_, const ReadforgeConfiguration& config_, ReadQualityMetrics& metrics_,
                     LibraryQueues& queues_, fastx_parser::FastxParser<fastx_parser::ReadPair>& readPairParser_,
                     fastx_parser::FastxParser<klibpp::KSeq>& pass3Parser_, unsigned long threads_,
                     unsigned long perThreadUpdateThreshold_)
        : annotator(annotator_),
          config(config_),
          metrics(metrics_),
          queues(queues_),
          readPairParser(readPairParser_),
          pass3Parser(pass3Parser_),
          threads(threads_),
          perThreadUpdateThreshold(perThreadUpdateThreshold_),
          endOfPass1(threads_),
          beforePass3(threads_) {}

    CellLabelService& annotator;
    const ReadforgeConfiguration& config;
    ReadQualityMetrics& metrics;
    LibraryQueues& queues;
    fastx_parser::FastxParser<fastx_parser::ReadPair>& readPairParser;
    fastx_parser::FastxParser<klibpp::KSeq>& pass3Parser;
    const unsigned long threads;
    const unsigned long perThreadUpdateThreshold;

    std::atomic<bool> pass3WriterRunning{true};
    std::thread pass3Writer;
    std::atomic<bool> pass1HandlesPass2{false};
    std::atomic<bool> filterClaimed{false};
    std::atomic<unsigned long> statisticsMergeCount{0};
    std::atomic<unsigned long> workersEndedEarly{0};
    std::atomic<bool> pass3Started{false};
    PassBarrier endOfPass1;
    PassBarrier beforePass3;

    // Stops the pass-3 writer (once) and waits for it to close the intermediate file.
    void stopPass3Writer();
};

// Body of one annotation thread: pass 1 over read groups, pass 2 over the queue, pass 3 over the
// intermediate file. Failures set the process flags and the thread's error slot.
void processReads(AnnotationShared& shared, ReadPairErrorSlot& errorSlot);
