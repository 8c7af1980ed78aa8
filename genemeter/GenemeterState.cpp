/*
 * Holds the process-wide state that annotation threads share: the program logger, the
 * early-termination flag with its message set, and two counting gates that limit concurrent BAM
 * reading and writing. setSemaphoreCounts has to run before threads take a gate, since a gate at
 * zero makes waitForSemaphore wait.
 */
#include "GenemeterState.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "WriteFailure.h"

Logger gLogger("Genemeter:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);
EarlyTerminate TERMINATE_STATE;
std::atomic<unsigned long> gReadSemaphore{0};
std::atomic<unsigned long> gWriteSemaphore{0};

// A bare file name has an empty parent, so the current folder is checked; if statvfs fails,
// nothing is reported. Zero blocks available to unprivileged users or zero free blocks counts as
// full.
std::string noSpaceLeftFor(const std::string& file) {
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    struct statvfs space {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &space) != 0) return "";
    return space.f_bavail == 0 || space.f_bfree == 0 ? cannotWriteMessage(file, ENOSPC) : "";
}

void EarlyTerminate::addMessage(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    // The set drops repeats, so one failure reported by several threads is logged once.
    messages.insert(message);
}

void EarlyTerminate::report(const std::string& message) {
    terminate.store(true);
    addMessage(message);
}

void setSemaphoreCounts(unsigned long threads) {
    // Up to eight threads both gates equal the thread count; for 12 threads reading gets 8 and
    // writing 7.
    if (threads <= 8) {
        gReadSemaphore.store(threads);
        gWriteSemaphore.store(threads);
    } else {
        gReadSemaphore.store(2 * threads / 3);
        gWriteSemaphore.store(2 * threads / 3 - 1);
    }
}

void waitForSemaphore(std::atomic<unsigned long>& semaphore) {
    unsigned attempts = 0;
    while (true) {
        unsigned long available = semaphore.load();
        if (available != 0) {
            // A failed exchange, from another taker or a spurious failure, retries at once; only
            // zero readings count, giving 999 yields and then 100-microsecond sleeps.
            if (semaphore.compare_exchange_weak(available, available - 1)) return;
            continue;
        }
        ++attempts;
        if (attempts < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
}

void releaseSemaphore(std::atomic<unsigned long>& semaphore) { semaphore.fetch_add(1); }
