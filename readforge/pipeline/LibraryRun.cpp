/*
 * Runs one sequencing library through cell-label annotation and, optionally, alignment by a
 * separate process. processLibrary opens the pass-3 intermediate file and the optional
 * failed-reads file, then builds the hand-off queues. It starts the FASTQ writer, which targets
 * BGZF files, stdout or the named pipe the aligner reads, then launches the aligner with an
 * AlignerWatch and starts the annotation workers and the two other writers. Shutdown runs in a
 * fixed order: join the workers, stop the parser, clear annotationRunning, join the writers, free
 * queued items, then wait for the aligner. Outputs are written under unfinished names, and
 * LibraryOutputs::commit renames them only when reportOutcome, reading the shared global error
 * flags, returns Completed.
 */
#include "LibraryRun.h"

#include <htslib/thread_pool.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "AnnotationWorker.h"
#include "Constants.h"
#include "Interruption.h"
#include "LibraryThresholds.h"
#include "ProcessFlags.h"
#include "QueueHandoff.h"
#include "runAligner.h"

namespace {

// Passed to validItemsFor to size the items the FASTQ writer takes from its queue.
constexpr unsigned long RECORDS_PER_DEQUEUE = 10000;
// Records per chunk handed out by the read-pair parser.
constexpr uint32_t READ_PAIR_CHUNK = 10000;
// Records per chunk handed out by the parser of the pass-3 intermediate file.
constexpr uint32_t PASS3_CHUNK = 1000;

// The library's htslib thread pool, destroyed when the library run ends.
class LibraryThreadPool {
public:
    explicit LibraryThreadPool(unsigned long threads) {
        // At least one thread, even when asked for zero.
        handle.pool = hts_tpool_init(static_cast<int>(std::max(threads, 1UL)));
        handle.qsize = 0;
        if (handle.pool == nullptr) {
            throw std::runtime_error("Failed to create the BGZF thread pool");
        }
    }
    ~LibraryThreadPool() { hts_tpool_destroy(handle.pool); }
    LibraryThreadPool(const LibraryThreadPool&) = delete;
    LibraryThreadPool& operator=(const LibraryThreadPool&) = delete;
    htsThreadPool handle{};
};

// Reaps the alignment management process as soon as it ends. When it ends while the writer still
// feeds the pipe (or still waits to open it), the run stops as if the aligner had stopped reading.
// After a successful alignment the writer has closed the pipe already and is about to report it
// done; a short grace period covers that window.
class AlignerWatch {
public:
    AlignerWatch(pid_t pid, const std::atomic<bool>& writerDone)
        : _thread([this, pid, &writerDone]() {
              int status = 0;
              pid_t reaped;
              // Retries only on EINTR. Any other waitpid failure leaves the status at -1, which
              // succeeded() treats as a failure.
              while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
              }
              if (reaped == pid) {
                  _status.store(status);
              }
              // A failed process counts as an early exit only while the writer is still running.
              // Otherwise the failure reaches the caller through wait().
              if (!succeeded()) {
                  if (!writerDone.load()) {
                      gStarExitedEarly.store(true);
                  }
                  return;
              }
              // Polls every 10 ms, for at most 2000 ms in all.
              for (int waited = 0; !writerDone.load() && waited < WRITER_GRACE_MILLISECONDS; waited += 10) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
              if (!writerDone.load()) {
                  gStarExitedEarly.store(true);
              }
          }) {}
    ~AlignerWatch() {
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    // Waits for the process; true when it ended with status 0.
    bool wait() {
        // Once the thread has been joined, the stored status is final; repeated calls just return
        // it.
        if (_thread.joinable()) {
            _thread.join();
        }
        return succeeded();
    }
    int status() const { return _status.load(); }

private:
    static constexpr int WRITER_GRACE_MILLISECONDS = 2000;
    // The initial -1 does not satisfy WIFEXITED, so a process that was never reaped counts as
    // failed.
    bool succeeded() const { return WIFEXITED(_status.load()) && WEXITSTATUS(_status.load()) == 0; }
    std::atomic<int> _status{-1};
    std::thread _thread;
};

// Frees whatever a failed run left in a queue of owned pointers.
template <typename T>
void deleteQueued(HandoffQueue<T*>& queue) {
    T* item = nullptr;
    while (queue.try_dequeue(item)) {
        delete item;
    }
}

void sleepMilliseconds(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void removeFileQuietly(const std::string& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
}

// symlink_status tests the path itself, so a symlink at the pipe path is removed rather than its
// target.
void removePipe() {
    gLogger.info("    Removing the named pipeline");
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(NAMED_PIPE_ANNOTATED_R2, error)) &&
        !std::filesystem::remove(NAMED_PIPE_ANNOTATED_R2, error)) {
        gLogger.warning("    Failed to remove: %s", NAMED_PIPE_ANNOTATED_R2.c_str());
    }
}

// Without an aligner nothing else competes for the budget: the pool that compresses the annotated files may use
// every thread of it (its threads only run while blocks wait), so that compression keeps up with annotation.
unsigned long compressionPoolThreads(unsigned long bgzfThreads, const ReadforgeConfiguration& config) {
    // Example: with bgzfThreads 2 and threads 16, the pool gets 2 threads with alignment and 16
    // without.
    return config.performAlignment ? bgzfThreads : std::max<unsigned long>(bgzfThreads, config.threads);
}

double percentOf(unsigned long count, unsigned long total) {
    return 100.0 * static_cast<double>(count) / static_cast<double>(total);
}

void logAnnotationFigures(const ReadQualityMetrics& metrics) {
    const unsigned long filtered = metrics.getQualFilteredReads();
    gLogger.info("    Done. %'lu quality filtered reads used for cell label annotation", filtered);
    gLogger.info("    Cell label annotation stage 1 - %0.2f%% of quality filtered reads with perfect cell label",
                 percentOf(metrics.pass1Annotations.load(), filtered));
    gLogger.info("    Cell label annotation stage 2 - %0.2f%% of quality filtered reads with cell label recovered",
                 percentOf(metrics.pass2Annotations.load(), filtered));
    gLogger.info("    Cell label annotation stage 3 - %0.2f%% of quality filtered reads with cell label recovered",
                 percentOf(metrics.pass3Annotations.load(), filtered));
    gLogger.info("    Annotated %0.2f%% of quality filtered reads with a cell label across all stages",
                 percentOf(metrics.passingReads.load(), filtered));
}

void logTimeAndSpeed(std::chrono::steady_clock::time_point start, const ReadQualityMetrics& metrics,
                     unsigned long totalThreads, const std::string& library) {
    // Example: 3725.4 seconds elapsed logs 01h:02m:05s. The speed divides by at least one second
    // times the thread count.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int seconds = static_cast<int>(elapsed);
    gLogger.info("    Processing time: %02luh:%02lum:%02lus", static_cast<unsigned long>(elapsed / 3600),
                 static_cast<unsigned long>(static_cast<int>(elapsed / 60) % 60),
                 static_cast<unsigned long>(seconds % 60));
    gLogger.info("    Processing speed: %02lu reads/thread/sec",
                 metrics.totalReads.load() / (static_cast<unsigned long>(std::max(seconds, 1)) * totalThreads));
    gLogger.info("Finished processing library: %s", library.c_str());
}

void logSetup(const std::string& library, const ReadforgeConfiguration& config, unsigned long compression,
              unsigned long alignment, unsigned long annotation, unsigned long reader, unsigned long bgzf) {
    gLogger.info("Processing reads for library: %s", library.c_str());
    gLogger.info("    The number of threads for BGZF        is %lu", bgzf);
    gLogger.info("    The number of threads for reading     is %lu", reader);
    gLogger.info("    The number of threads for annotation  is %lu", annotation);
    if (config.performAlignment) {
        gLogger.info("    The number of threads for alignment   is %lu", alignment);
        gLogger.info("    The number of threads for compression is %lu", compression);
    }
}

// The outputs of a library run, written under unfinished names and renamed only when the run
// succeeds; removed with the run's scratch files and folders on every other way out, and when the
// run is interrupted.
class LibraryOutputs {
public:
    // Returns the unfinished name to write `finalName` under.
    std::string add(const std::string& finalName) {
        // The unfinished name is registered as scratch, so it is removed unless commit succeeds.
        _finalNames.push_back(finalName);
        addScratch(finalName + UNFINISHED_SUFFIX);
        return finalName + UNFINISHED_SUFFIX;
    }
    void addScratch(const std::string& path) { _partial.add(path); }

    // Gives every output its final name; false (and a critical message) when one cannot be renamed.
    bool commit() {
        // Renames in the order the outputs were added. It stops at the first rename that fails,
        // and the partial outputs are then not marked complete.
        for (const std::string& finalName : _finalNames) {
            const std::string unfinished = finalName + UNFINISHED_SUFFIX;
            if (std::rename(unfinished.c_str(), finalName.c_str()) != 0) {
                gLogger.critical("Failed to rename %s to %s: %s", unfinished.c_str(), finalName.c_str(),
                                 strerror(errno));
                return false;
            }
        }
        _partial.complete();
        return true;
    }

private:
    std::vector<std::string> _finalNames;
    interruption::PartialOutputs _partial;
};

// The sink and paths of the annotated-FASTQ writer.
FastQOutputType chooseSink(const std::string& library, const ReadforgeConfiguration& config,
                           std::pair<std::string, std::string>& paths, LibraryOutputs& outputs) {
    if (config.performAlignment) {
        // Only R2 goes into the pipe, so the R1 path stays empty.
        paths = {"", NAMED_PIPE_ANNOTATED_R2};
        return OUTPUT_NAMED_PIPE;
    }
    if (config.writeToStdout) {
        return OUTPUT_STDOUT;
    }
    // R2 is always written; R1 is written only for paired-end output.
    paths.second = outputs.add(library + "_R2.annotated.fastq.gz");
    if (config.writePairedEnd) {
        paths.first = outputs.add(library + "_R1.annotated.fastq.gz");
    }
    return OUTPUT_BGZF;
}

// STAR refuses reads longer than this; its long-read build takes them.
constexpr uint64_t STAR_LONGEST_READ = 650;

// After a failed alignment: when the reads sent to STAR were longer than it accepts, says so.
void hintLongReads(const ReadforgeConfiguration& config) {
    const uint64_t longest = longestQueuedR2Length();
    // No hint with STARlong, or when every queued R2 fits the limit.
    if (config.useSTARLong || longest <= STAR_LONGEST_READ) {
        return;
    }
    gLogger.critical(
        "R2 reads of up to %lu bases were sent to STAR, which accepts reads of at most %lu bases: "
        "run again with --use-star-long",
        longest, STAR_LONGEST_READ);
}

LibraryOutcome reportOutcome(const ReadPairErrorSlot& parserError, const std::vector<ReadPairErrorSlot>& threadErrors,
                             bool alignerFailed, int alignerStatus) {
    // The checks run in a fixed order, so an early STAR exit is reported ahead of any read-pair or
    // writer error that happened in the same run.
    if (gStarExitedEarly.load()) {
        gLogger.critical("STAR exited early.");
        return LibraryOutcome::Failed;
    }
    if (gReadPairError.load()) {
        gLogger.critical("An error was detected in the reads pairs.");
        if (parserError.first != READ_PAIR_NO_ERROR) {
            printReadPairErrorType(parserError.first, "");
            gLogger.critical("Exception reported by the parser: %s", parserError.second.c_str());
        }
        for (const auto& [type, text] : threadErrors) {
            printReadPairErrorType(type, text);
        }
        return LibraryOutcome::Failed;
    }
    if (gWriterThreadError.load()) {
        gLogger.critical("An error was detected in one of the writer threads.");
        return LibraryOutcome::Failed;
    }
    if (alignerFailed) {
        gLogger.critical("The alignment management process failed (wait status %d).", alignerStatus);
        return LibraryOutcome::Failed;
    }
    return LibraryOutcome::Completed;
}

}  // namespace

// Removes what a stopped earlier run of this library could have left, including the STAR scratch
// folder through remove_all. It throws when any of these cannot be removed.
void removeLeftoversOfStoppedRun(const std::string& library, const ReadforgeConfiguration& config) {
    std::vector<std::string> leftovers = {
        library + LIBRARY_PASS_3_INTERMEDIATE_FILE_SUFFIX, library + "_R1.annotated.fastq.gz" + UNFINISHED_SUFFIX,
        library + "_R2.annotated.fastq.gz" + UNFINISHED_SUFFIX, library + ".failedReads.csv.gz" + UNFINISHED_SUFFIX};
    if (config.performAlignment) {
        leftovers.push_back(alignedBamName(config.runName, library) + UNFINISHED_SUFFIX);
        leftovers.push_back(alignedSamName(config.runName, library) + UNFINISHED_SUFFIX);
        leftovers.push_back(starScratchFolder(config.runName, library));
    }
    std::error_code error;
    // The pipe path is added only when it is a FIFO. Any other file there is left for
    // createAlignerPipe to refuse.
    if (std::filesystem::is_fifo(std::filesystem::symlink_status(NAMED_PIPE_ANNOTATED_R2, error))) {
        leftovers.push_back(NAMED_PIPE_ANNOTATED_R2);
    }
    for (const std::string& path : leftovers) {
        // symlink_status also counts a dangling symlink as present.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            continue;
        }
        gLogger.info("Removing %s, left by an earlier run that was stopped", path.c_str());
        std::filesystem::remove_all(path, error);
        if (error) {
            throw std::runtime_error("cannot remove " + path + ", left by an earlier run: " + error.message());
        }
    }
}

bool createAlignerPipe(const std::string& path) {
    // Owner-only FIFO. An existing FIFO is reused; a non-FIFO at the path is refused.
    if (mkfifo(path.c_str(), 0600) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
            return true;
        }
        gLogger.critical("    %s exists and is not a named pipe; remove it and run again", path.c_str());
        return false;
    }
    gLogger.critical("    Failed to create the named pipe %s: %s", path.c_str(), strerror(errno));
    return false;
}

LibraryOutcome alignReadsByLibrary(const std::string& library, const std::string& beadVersion,
                                   const std::string& indexReadOrientation,
                                   std::vector<std::pair<std::string, std::string>>& filePairs,
                                   ReadforgeConfiguration& config, ReadQualityMetrics& metrics,
                                   unsigned long compressionThreads, unsigned long alignmentThreads,
                                   unsigned long annotationThreads, unsigned long readerThreads,
                                   unsigned long bgzfThreads, const std::string& alignerIndex) {
    // Cleared per library so that a flag from an earlier library cannot skip this one.
    gFailedToStartAligner.store(false);
    logSetup(library, config, compressionThreads, alignmentThreads, std::max(annotationThreads, 1UL), readerThreads,
             bgzfThreads);
    AnnotatorService annotator(beadVersion, config.assay, indexReadOrientation, config.threads);
    gLogger.info("    Done creating Annotator object");
    return processLibrary(annotator, library, filePairs, config, metrics, compressionThreads, alignmentThreads,
                          annotationThreads, readerThreads, bgzfThreads, alignerIndex);
}

LibraryOutcome processLibrary(CellLabelService& annotator, const std::string& library,
                              std::vector<std::pair<std::string, std::string>>& filePairs,
                              ReadforgeConfiguration& config, ReadQualityMetrics& metrics,
                              unsigned long compressionThreads, unsigned long alignmentThreads,
                              unsigned long annotationThreads, unsigned long readerThreads, unsigned long bgzfThreads,
                              const std::string& alignerIndex) {
    // At least one annotation thread.
    const unsigned long n = std::max(annotationThreads, 1UL);
    resetLongestQueuedR2Length();
    LibraryOutputs outputs;
    gLogger.info("    Opening intermediate file for pass 3");
    const std::string pass3Path = library + LIBRARY_PASS_3_INTERMEDIATE_FILE_SUFFIX;
    // Registered as scratch before opening, so an interruption that happens during the open still
    // removes the file.
    outputs.addScratch(pass3Path);
    BGZF* pass3File = bgzf_open(pass3Path.c_str(), BGZF_FAST_WRITE_MODE);
    if (pass3File == nullptr) {
        gLogger.critical("Failed to open intermediate file: %s", strerror(errno));
        gLogger.critical("Exit alignReadsByLibrary( ... )");
        // Skipped, unlike Failed, reports that the library was not run at all.
        return LibraryOutcome::Skipped;
    }
    gzFile failedReadsFile = nullptr;
    std::string failedReadsPath;
    if (config.writeFilteredReadPairs) {
        failedReadsPath = outputs.add(library + ".failedReads.csv.gz");
        // zlib mode string: write at level 6 using the run-length (Z_RLE) strategy.
        failedReadsFile = gzopen(failedReadsPath.c_str(), "w6R");
        if (failedReadsFile == nullptr) {
            gLogger.critical("Failed to open the failed reads file %s: %s", failedReadsPath.c_str(), strerror(errno));
            gLogger.critical("Exit alignReadsByLibrary( ... )");
            bgzf_close(pass3File);
            removeFileQuietly(pass3Path);
            return LibraryOutcome::Skipped;
        }
    }
    LibraryThreadPool pool(compressionPoolThreads(bgzfThreads, config));
    bgzf_thread_pool(pass3File, pool.handle.pool, 0);

    if (config.useSTARLong) {
        // Switched before any annotation thread starts.
        useLongReadThresholds();
    }
    // Ceiling division spreads the update threshold over the threads. Example: a threshold of 1000
    // and n = 3 gives (999 + 3) / 3 = 334 per thread.
    const unsigned long perThreadUpdateThreshold = (ANNOTATOR_UPDATE_READ_COUNT_THRESHOLD - 1 + n) / n;
    const auto producers = static_cast<size_t>(n);
    // One producer slot for each annotation thread.
    RecordPairQueue validReadsWriteQueue(HANDOFF_QUEUE_INITIAL_CAPACITY, producers, 0);
    ElementQueue pass2ReadsQueue(HANDOFF_QUEUE_INITIAL_CAPACITY, producers, 0);
    ElementQueue pass3ReadsWriteQueue(HANDOFF_QUEUE_INITIAL_CAPACITY, producers, 0);
    FailureQueue failedReadsWriteQueue(HANDOFF_QUEUE_INITIAL_CAPACITY, producers, 0);
    LibraryQueues queues{validReadsWriteQueue, failedReadsWriteQueue, pass2ReadsQueue, pass3ReadsWriteQueue};
    std::atomic<bool> annotationRunning{true};

    std::pair<std::string, std::string> paths;
    const FastQOutputType sink = chooseSink(library, config, paths, outputs);
    if (sink == OUTPUT_NAMED_PIPE) {
        gLogger.info("    Creating named pipe for FASTQ reads sent to alignment");
        // Registered before creation, so an interrupt during or after mkfifo removes the pipe.
        interruption::removeOnInterrupt(NAMED_PIPE_ANNOTATED_R2);
        if (!createAlignerPipe(NAMED_PIPE_ANNOTATED_R2)) {
            bgzf_close(pass3File);
            removeFileQuietly(pass3Path);
            if (failedReadsFile != nullptr) {
                gzclose(failedReadsFile);
            }
            return LibraryOutcome::Failed;
        }
        gFastQLogger.info("    Named pipe created");
    }
    // The writer takes items of up to a hand-off batch of records each.
    FastQWriter writer(sink, paths, pool.handle, validReadsWriteQueue, annotationRunning, gStarExitedEarly,
                       gWriterThreadError, validItemsFor(RECORDS_PER_DEQUEUE), config.writePairedEnd,
                       static_cast<uint32_t>(filePairs.size()));
    // Set only after writeFastQRecords returns; AlignerWatch reads it to tell whether the writer
    // was still using the pipe.
    std::atomic<bool> writerDone{false};
    std::thread writerThread([&writer, &writerDone]() {
        writer.writeFastQRecords();
        writerDone.store(true);
    });

    std::unique_ptr<AlignerWatch> alignerWatch;
    pid_t alignmentGroup = 0;
    if (config.performAlignment) {
        // The aligned file becomes a committed output, under the BAM or SAM name chosen by
        // compressAlignment.
        outputs.add(config.compressAlignment ? alignedBamName(config.runName, library)
                                             : alignedSamName(config.runName, library));
        outputs.addScratch(starScratchFolder(config.runName, library));
        gLogger.info("    Initializing the alignment management process...");
        const int alignerPid =
            run_aligner(NAMED_PIPE_ANNOTATED_R2, library, alignerIndex, config.extraSeqs, config.assay, config.runName,
                        config.isVDJ, alignmentThreads, compressionThreads, config.threads, config.compressAlignment,
                        config.starParams, config.useSTARLong);
        if (alignerPid > 0) {
            alignmentGroup = alignerPid;
            // The process is registered as a child group, and alignmentGroup is later used as the
            // group id to kill.
            interruption::setChildGroup(alignerPid);
            alignerWatch = std::make_unique<AlignerWatch>(alignerPid, writerDone);
            gLogger.info("    Alignment management process initialized, pid: %d", alignerPid);
        }
        gLogger.info("    Opening the named pipe for write");
        gLogger.info("    Waiting on the named pipe to be opened for read...");
        // A pid of zero or less means the launch failed (Failed), while gFailedToStartAligner
        // yields Skipped. Cleanup closes both files, then clears annotationRunning so the writer
        // thread can end before it is joined. The watch is reset, which joins its thread, before
        // the pipe is removed.
        if (alignerPid <= 0 || gFailedToStartAligner.load()) {
            gLogger.critical("Failed to initialize the aligner");
            gLogger.critical("Exit alignReadsByLibrary( ... )");
            // A launch failure counts as an early exit. Otherwise the flag keeps whatever the
            // watch has already stored.
            gStarExitedEarly.store(alignerPid <= 0 || gStarExitedEarly.load());
            bgzf_close(pass3File);
            removeFileQuietly(pass3Path);
            if (failedReadsFile != nullptr) {
                gzclose(failedReadsFile);
            }
            annotationRunning.store(false);
            writerThread.join();
            alignerWatch.reset();
            interruption::setChildGroup(0);
            removePipe();
            return alignerPid <= 0 ? LibraryOutcome::Failed : LibraryOutcome::Skipped;
        }
        gLogger.info("    The named pipe has been opened for read/write");
    }
    gLogger.debug("    Creating %lu annotation thread(s)", n);

    // Reads the pass-3 intermediate file back with one reader thread for the n annotation threads.
    fastx_parser::FastxParser<klibpp::KSeq> pass3Parser({pass3Path}, static_cast<uint32_t>(n), pool.handle, 1,
                                                        PASS3_CHUNK);
    std::vector<std::string> r1Paths;
    std::vector<std::string> r2Paths;
    // R1 and R2 lists keep the same order, so index i of each still names one file pair.
    for (const auto& [r1, r2] : filePairs) {
        r1Paths.push_back(r1);
        r2Paths.push_back(r2);
    }
    fastx_parser::FastxParser<fastx_parser::ReadPair> readPairParser(
        r1Paths, r2Paths, static_cast<uint32_t>(n), pool.handle, static_cast<uint32_t>(std::max(readerThreads, 1UL)),
        READ_PAIR_CHUNK);
    AnnotationShared shared(annotator, config, metrics, queues, readPairParser, pass3Parser, n,
                            perThreadUpdateThreshold);
    shared.pass3Writer = std::thread(writePass3ReadsToFastQ, std::ref(pass3ReadsWriteQueue), pass3File,
                                     std::cref(pass3Path), std::ref(shared.pass3WriterRunning));
    std::thread failedReadsThread;
    if (failedReadsFile != nullptr) {
        failedReadsThread = std::thread(writeQFFailedReadsCSV, std::ref(failedReadsWriteQueue), failedReadsFile,
                                        failedReadsPath, std::ref(annotationRunning));
    }
    ReadPairErrorSlot parserError{READ_PAIR_NO_ERROR, ""};
    std::vector<ReadPairErrorSlot> threadErrors(n, {READ_PAIR_NO_ERROR, ""});
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    // If the parser or a thread fails to start, the exception is recorded as a parser error.
    // Workers already started are still joined below.
    try {
        readPairParser.start();
        for (unsigned long i = 0; i < n; ++i) {
            workers.emplace_back(processReads, std::ref(shared), std::ref(threadErrors[i]));
        }
    } catch (const std::exception& e) {
        parserError = {READ_PAIR_PARSER_EXCEPTION, e.what()};
        gReadPairError.store(true);
    }
    gLogger.info("    Annotation threads created");
    gLogger.info("    Waiting for annotation threads to complete");

    for (std::thread& worker : workers) {
        worker.join();
    }
    gLogger.info("    All annotation threads have completed");
    // When any stop flag is set, both parsers are cancelled before they are stopped.
    if (anyStopFlag()) {
        readPairParser.cancel();
        pass3Parser.cancel();
    }
    try {
        readPairParser.stop();
        // Reading no record at all, without a stop, is an error that names the library's files.
        if (!anyStopFlag() && readPairParser.recordCount() == 0) {
            throw std::runtime_error("No FASTQ record was read from the files of library " + library + ": " +
                                     readPairParser.fileList());
        }
    } catch (const std::exception& e) {
        // Not recorded after an early STAR exit or a writer error, so reportOutcome reports that
        // earlier failure.
        if (!gStarExitedEarly.load() && !gWriterThreadError.load()) {
            gReadPairError.store(true);
            parserError = {READ_PAIR_PARSER_EXCEPTION, e.what()};
        }
    }
    sleepMilliseconds(100);
    // Clearing this lets the FASTQ and failed-reads writers finish draining and return; the pass-3
    // writer is stopped separately right after.
    annotationRunning.store(false);
    gLogger.debug("    Signaling to writer threads that we are done with annotation.");
    shared.stopPass3Writer();
    gLogger.info("    Pass3 writer thread has completed");
    writerThread.join();
    gLogger.info("    Valid reads writer thread has completed");
    if (failedReadsThread.joinable()) {
        failedReadsThread.join();
        gLogger.info("    QualityFilter failed reads writer thread has completed");
    }
    // The pass-3 parser is stopped only if annotation actually started it.
    if (shared.pass3Started.load()) {
        try {
            pass3Parser.stop();
        } catch (const std::exception& e) {
            gReadPairError.store(true);
            parserError = {READ_PAIR_PARSER_EXCEPTION, e.what()};
        }
    }
    // The intermediate file is removed on this path whatever the outcome.
    removeFileQuietly(pass3Path);
    // Frees items that a stopped or failed run left behind after all their consumers ended.
    deleteQueued(pass2ReadsQueue);
    deleteQueued(pass3ReadsWriteQueue);
    deleteQueued(failedReadsWriteQueue);
    logAnnotationFigures(metrics);
    outputProgress(metrics, true, false, 0);
    gLogger.info("    Closing the write end of the named pipe");
    bool alignerFailed = false;
    int alignerStatus = 0;
    if (alignerWatch) {
        gLogger.info("    Waiting on the alignment management process to complete");
        // Waited for only after the writer has been joined, so the write end of the pipe is
        // already closed.
        alignerFailed = !alignerWatch->wait();
        alignerStatus = alignerWatch->status();
        if (alignerFailed) {
            // The negative pid signals the whole process group.
            kill(-alignmentGroup, SIGKILL);  // STAR and the alignment writer may outlive a failed manager
        }
        interruption::setChildGroup(0);
        removePipe();
    }
    // glibc returns 1 only when memory was released back to the system, so a 0 also logs the
    // warning.
    const int trimmed = malloc_trim(0);
    if (trimmed != 1) {
        gLogger.warning("    malloc_trim(0) was unsuccessful. return code = %i ", trimmed);
    }
    logTimeAndSpeed(start, metrics, config.threads, library);
    // The long-read hint applies only when an aligner ran and failed or exited early.
    if (alignerWatch && (alignerFailed || gStarExitedEarly.load())) {
        hintLongReads(config);
    }
    const LibraryOutcome outcome = reportOutcome(parserError, threadErrors, alignerFailed, alignerStatus);
    // Outputs are renamed only on Completed, and a rename failure turns the result into Failed.
    if (outcome == LibraryOutcome::Completed && !outputs.commit()) {
        return LibraryOutcome::Failed;
    }
    return outcome;
}
