/*
 * Runs one annotation thread through three passes: read groups from the shared parser, then the
 * pass-2 queue, then the pass-3 intermediate file. All threads share one AnnotationShared and meet
 * at two PassBarriers, one at the end of pass 1 and one before pass 3. Each thread merges its
 * statistics into the annotator. The insert/linker filter runs once, either during pass 1 once
 * enough merges have happened or at the end-of-pass-1 barrier. A thread that ends early raises
 * workersEndedEarly, and that makes every other thread's waits give up.
 */
#include "AnnotationWorker.h"

#include <chrono>
#include <optional>
#include <sstream>

#include "ProcessFlags.h"

namespace {

// The poll interval of waitUntil; waiting threads sleep this long between checks.
constexpr auto kWaitStep = std::chrono::microseconds(50);

std::string threadLabel() {
    std::ostringstream label;
    label << std::this_thread::get_id();
    return label.str();
}

// Waits until `done` holds or `abandon` does; false when abandoned.
bool waitUntil(const std::function<bool()>& done, const std::function<bool()>& abandon) {
    // abandon is checked only while done is false, so a condition that is already met wins over a
    // stop.
    while (!done()) {
        if (abandon()) {
            return false;
        }
        std::this_thread::sleep_for(kWaitStep);
    }
    return true;
}

class Worker {
public:
    Worker(AnnotationShared& shared, ReadPairErrorSlot& errorSlot)
        : _shared(shared),
          _errorSlot(errorSlot),
          _tokens(shared.queues),
          _statistics(shared.annotator.makeStatistics()),
          _label(threadLabel()) {}

    void run() {
        if (!pass1()) {
            // Pass 1 may have ended through a parser failure, so terminate may log that cause.
            return terminate(true);
        }
        endPass1();
        // The result of endPass1 is not used. These flags and the count of ended workers decide
        // whether pass 2 starts.
        if (gStarExitedEarly.load() || gReadPairError.load() || gWriterThreadError.load() || otherWorkerEnded()) {
            return terminate(true);
        }
        processReadPairsPass2(_shared.queues, _shared.annotator, _shared.metrics, _shared.config, _statistics, _tokens);
        _shared.annotator.updateStatistics(_statistics);
        // The last thread to arrive runs preparePass3 before the others are released. A false
        // result means the wait was abandoned.
        if (!_shared.beforePass3.arriveAndWait([this]() { preparePass3(); }, [this]() { return stopping(); })) {
            return terminate(false);
        }
        processReadPairsPass3(_shared.pass3Parser, _shared.queues, _tokens, _shared.annotator, _shared.metrics,
                              _shared.config, _statistics);
        if (gStarExitedEarly.load() || gWriterThreadError.load()) {
            return terminate(false);
        }
        gLogger.debug("    %s annotation thread has completed", _label.c_str());
    }

    void terminate(bool mayBeReaderError) {
        // Counting this thread as ended makes stopping() true for the others, so no barrier waits
        // for it. The log line names the first cause that applies, or nothing when none applies.
        _shared.workersEndedEarly.fetch_add(1);
        if (gStarExitedEarly.load()) {
            gLogger.debug("    %s annotation thread has been terminated due to early STAR exit", _label.c_str());
        } else if (mayBeReaderError && gReadPairError.load()) {
            gLogger.debug("    %s annotation thread has been terminated due to parser error", _label.c_str());
        } else if (gWriterThreadError.load()) {
            gLogger.debug("    %s annotation thread has been terminated due to an error in one of the writer threads",
                          _label.c_str());
        }
    }

private:
    bool otherWorkerEnded() const { return _shared.workersEndedEarly.load() != 0; }
    bool stopping() const { return anyStopFlag() || otherWorkerEnded(); }

    // Pass 1 over read groups until the input is exhausted; false when a stop flag ended it.
    bool pass1() {
        auto& parser = _shared.readPairParser;
        std::optional<fastx_parser::ReadGroup<fastx_parser::ReadPair>> group;
        bool stopped = false;
        while (true) {
            if (anyStopFlag()) {
                stopped = true;
                break;
            }
            try {
                if (!group) {
                    // The first round takes a group from the parser, and later rounds refill that
                    // same group. A false refill is the normal end of input unless failed()
                    // reports an error.
                    group.emplace(parser.getReadGroup());
                } else if (!parser.refill(*group)) {
                    if (parser.failed()) {
                        readerFailed();
                        stopped = true;
                    }
                    break;
                }
            } catch (...) {
                readerFailed();
                stopped = true;
                break;
            }
            processReadsGroupPass1(*group, _shared.annotator, _shared.config, _shared.metrics, _statistics,
                                   _shared.queues, _shared.pass1HandlesPass2, _tokens, _errorSlot);
            if (anyStopFlag()) {
                stopped = true;
                break;
            }
            mergeDuringPass1();
        }
        // The group is handed back to the parser even when pass 1 was stopped.
        if (group) {
            parser.finishedWithGroup(*group);
        }
        return !stopped;
    }

    void readerFailed() {
        _errorSlot = {READ_PAIR_PARSER_EXCEPTION, ""};
        gReadPairError.store(true);
    }

    void mergeDuringPass1() {
        // No merge happens once pass 1 handles pass 2, or before this thread has
        // perThreadUpdateThreshold valid pairs. With a threshold of 1000, 999 valid pairs merge
        // nothing.
        if (_shared.pass1HandlesPass2.load() || _statistics._n_valid_read_pairs < _shared.perThreadUpdateThreshold) {
            return;
        }
        _shared.annotator.updateStatistics(_statistics);
        // This counts merges, not threads, so with threads 4 one thread merging four times also
        // reaches the count. Example: the fourth merge sees fetch_add return 3, and 3 + 1 >= 4.
        if (_shared.statisticsMergeCount.fetch_add(1) + 1 >= _shared.threads) {
            // exchange lets exactly one thread run the filter. Any other thread reaching the count
            // waits until pass1HandlesPass2 is set or a stop flag ends the wait.
            if (!_shared.filterClaimed.exchange(true)) {
                gLogger.info("    Analyzing possible insert and linker combinations");
                _shared.annotator.filterInsertLinkerCombinations();
                gLogger.info("    Flagging pass 1 to handle pass 2");
                _shared.pass1HandlesPass2.store(true);
            } else {
                waitUntil([this]() { return _shared.pass1HandlesPass2.load(); }, []() { return anyStopFlag(); });
            }
        }
        // Clearing the statistics means the next merge adds only counts gathered since this one.
        _statistics.clear();
    }

    // Every worker meets here. Whoever arrives last runs the filter unless pass 1 already did, so
    // it runs exactly once and before any pass-2 work on the queue.
    void endPass1() {
        // Leftover counts are merged only if the filter has not run yet, so that the filter sees
        // them. Otherwise they stay and are merged after pass 2.
        if (!_shared.filterClaimed.load()) {
            _shared.annotator.updateStatistics(_statistics);
            _statistics.clear();
        }
        _shared.endOfPass1.arriveAndWait(
            [this]() {
                // This checks again because a pass-1 merge may already have claimed the filter.
                if (!_shared.filterClaimed.exchange(true)) {
                    gLogger.info("    Analyzing possible insert and linker combinations");
                    _shared.annotator.filterInsertLinkerCombinations();
                    gLogger.info("    Processing pass-2 reads queue");
                }
            },
            [this]() { return stopping(); });
    }

    void preparePass3() {
        gLogger.info("    Writing remainder of pass-3 data to disk");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        _shared.stopPass3Writer();
        // After a writer error, the log-probability tables are not updated and the pass-3 parser
        // is not started.
        if (gWriterThreadError.load()) {
            return;
        }
        gLogger.info("    Updating log probability tables");
        _shared.annotator.updateLogProbabilityTables(_shared.config.seed);
        gLogger.info("    Starting pass-3 annotation");
        _shared.pass3Parser.start();
        _shared.pass3Started.store(true);
    }

    AnnotationShared& _shared;
    ReadPairErrorSlot& _errorSlot;
    ThreadTokens _tokens;
    CellKeyStatistics _statistics;
    std::string _label;
};

}  // namespace

bool PassBarrier::arriveAndWait(const std::function<void()>& lastArrival, const std::function<bool()>& abandon) {
    // Exactly one thread sees the count equal _threads. It runs lastArrival before setting
    // _released, so released threads see what it did, and it never abandons.
    if (_arrived.fetch_add(1) + 1 == _threads) {
        lastArrival();
        _released.store(true);
        return true;
    }
    return waitUntil([this]() { return _released.load(); }, abandon);
}

void AnnotationShared::stopPass3Writer() {
    // exchange stops the writer at most once, and join waits for it to finish.
    if (pass3WriterRunning.exchange(false) && pass3Writer.joinable()) {
        pass3Writer.join();
    }
}

void processReads(AnnotationShared& shared, ReadPairErrorSlot& errorSlot) {
    try {
        Worker worker(shared, errorSlot);
        worker.run();
    } catch (const std::exception& e) {
        gLogger.critical("An annotation thread failed: %s", e.what());
        // Only a std::exception writes its message into the error slot; an unknown exception
        // leaves the slot as it was.
        errorSlot.second = e.what();
        shared.workersEndedEarly.fetch_add(1);
        gReadPairError.store(true);
    } catch (...) {
        gLogger.critical("An annotation thread failed with an unknown exception");
        shared.workersEndedEarly.fetch_add(1);
        gReadPairError.store(true);
    }
}
