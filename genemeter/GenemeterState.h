#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "Logger.h"

// Letters of the 4-bit BAM base codes, and their complements, indexed by code.
inline constexpr char SEQUENCE_CHAR[] = "=ACMGRSVTWYHKDBN";
inline constexpr char SEQUENCE_CHAR_COMP[] = "=TGKCYSBAWRDMHVN";

// BAM auxiliary tag names, two characters without terminator as htslib takes them.
inline constexpr char TAG_FEATURE[2] = {'X', 'F'};
inline constexpr char TAG_FRAGMENT_LENGTH[2] = {'T', 'F'};
inline constexpr char TAG_TRANSCRIPT_NAME[2] = {'T', 'R'};
inline constexpr char TAG_NUMBER_ALIGNMENTS[2] = {'N', 'H'};

// The program logger of all of Genemeter's own code ("Genemeter:", standard error).
extern Logger gLogger;

// Failures that annotation threads cannot handle themselves: a flag that every thread checks
// before each chunk and a set of messages that the run driver logs after joining the threads.
struct EarlyTerminate {
    std::atomic<bool> terminate{false};
    std::set<std::string> messages;
    std::mutex mutex;

    void addMessage(const std::string& message);
    // Sets the flag first, then records the message.
    void report(const std::string& message);
};

extern EarlyTerminate TERMINATE_STATE;

// A child that failed to write tells why only in its log, which a full disk may have lost: when the
// folder of `file` (a file the child writes) has no space left, this is the failure to report, as
// `cannotWriteMessage(file, ENOSPC)` (WriteFailure.h); empty otherwise.
std::string noSpaceLeftFor(const std::string& file);

// Gates bounding how many threads read and write BAM records at the same moment.
extern std::atomic<unsigned long> gReadSemaphore;
extern std::atomic<unsigned long> gWriteSemaphore;

// Gives both gates their counts for a run with the given thread count.
void setSemaphoreCounts(unsigned long threads);
// Takes one unit of a gate, waiting (spin, then yield, then short sleeps) while it is at zero.
void waitForSemaphore(std::atomic<unsigned long>& semaphore);
void releaseSemaphore(std::atomic<unsigned long>& semaphore);

// Holds one unit of a gate for the lifetime of the object.
class SemaphoreGuard {
public:
    explicit SemaphoreGuard(std::atomic<unsigned long>& semaphore) : _semaphore(semaphore) {
        waitForSemaphore(_semaphore);
    }
    ~SemaphoreGuard() { releaseSemaphore(_semaphore); }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

private:
    std::atomic<unsigned long>& _semaphore;
};
