#include "TableSorts.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "Command.h"
#include "GenemeterState.h"
#include "Util.h"
#include "WriteFailure.h"

namespace {

// Relative names are handed to external tools as "./name", so that no name reads as an option.
std::string fileOperand(const std::string& fileName) { return fileName.starts_with('/') ? fileName : "./" + fileName; }

// Children started from several threads. Once one fails, the others still running are terminated
// and no further one starts.
class ChildGroup {
public:
    // Runs the command to its end; true when it succeeded. A failure of its own is logged on
    // `logger`; a command stopped because another failed is not.
    bool run(Command& command, Logger& logger) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stopped) return false;
            command.setExitCode(command._execute());
            if (command.getExitCode() != 0) {
                logCommandFailure(command, logger, true);
                stopLocked();
                return false;
            }
            _running.insert(command.getPid());
        }
        // Wait without reaping, so that the pid cannot be reused while it is still listed.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(command.getPid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _running.erase(command.getPid());
        const bool stoppedBefore = _stopped;
        if (command._wait() == 0) return true;
        if (!stoppedBefore) {
            logCommandFailure(command, logger, true);
            stopLocked();
        }
        return false;
    }

    bool stopped() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _stopped;
    }

    void stop() {
        std::lock_guard<std::mutex> lock(_mutex);
        stopLocked();
    }

private:
    void stopLocked() {
        _stopped = true;
        for (pid_t pid : _running) ::kill(pid, SIGTERM);
    }

    std::mutex _mutex;
    bool _stopped = false;
    std::set<pid_t> _running;
};

void removeQuietly(const std::string& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
}

// Sorts one table into a temporary name, renames it over the table and compresses it. On failure,
// `cause` names the file that the failed step wrote when the disk is full (see `noSpaceLeftFor`);
// it is taken before that file is removed, since the removal frees space.
bool sortAndCompressTable(ChildGroup& children, const std::string& fileName, const TableSortPlan& plan,
                          const std::vector<std::string>& keys, std::string& cause) {
    const unsigned long threads = plan.threadsPerTable;
    const std::string operand = fileOperand(fileName);
    const std::string sorted = operand + TABLE_SORTING_SUFFIX;
    Command sort =
        sortTxtFileCommand(operand, sorted, threads, ",", std::to_string(plan.bufferBytesPerTable / 1024) + "K", keys);
    sort.startInOwnProcessGroup();
    if (!children.run(sort, gLogger)) {
        cause = noSpaceLeftFor(sorted);
        removeQuietly(sorted);
        return false;
    }
    std::error_code error;
    std::filesystem::rename(sorted, operand, error);
    if (error) {
        gLogger.error("Failed to rename %s to %s: %s", sorted.c_str(), operand.c_str(), error.message().c_str());
        removeQuietly(sorted);
        return false;
    }
    Command pigz("pigz");
    pigz.startInOwnProcessGroup();
    pigz.addArguments({"--force", "--processes", std::to_string(threads), "--", operand});
    pigz.logStdout("");
    pigz.logStderr("");
    if (!children.run(pigz, gLogger)) {
        // pigz removes its partial output itself, which frees the space a full disk lacked; it ends
        // with the number of the error that stopped it as its status.
        cause = pigz.getExitCode() == ENOSPC ? cannotWriteMessage(operand + ".gz", ENOSPC)
                                             : noSpaceLeftFor(operand + ".gz");
        removeQuietly(operand + ".gz");
        return false;
    }
    return true;
}

uintmax_t sizeOrZero(const std::string& fileName) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(fileName, error);
    return error ? 0 : size;
}

}  // namespace

TableSortPlan planTableSorts(size_t tables, unsigned long threads, uint64_t memoryBytes) {
    threads = std::max(threads, 1UL);
    const unsigned long perTable = threads >= 4 ? 2 : 1;
    const unsigned long concurrent =
        std::clamp(threads / perTable, 1UL, std::max(static_cast<unsigned long>(tables), 1UL));
    const uint64_t budget =
        memoryBytes == 0 ? TABLE_SORT_MEMORY_LIMIT : std::min(memoryBytes / 2, TABLE_SORT_MEMORY_LIMIT);
    constexpr uint64_t SMALLEST_BUFFER = uint64_t{1} << 20;  // sort needs some buffer to work at all
    return {concurrent, std::max(threads / concurrent, 1UL), std::max(budget / concurrent, SMALLEST_BUFFER)};
}

uint64_t availableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        constexpr std::string_view KEY = "MemAvailable:";
        if (!line.starts_with(KEY)) continue;
        const size_t start = line.find_first_not_of(' ', KEY.size());
        uint64_t kilobytes = 0;
        if (start == std::string::npos) return 0;
        const auto [end, error] = std::from_chars(line.data() + start, line.data() + line.size(), kilobytes);
        return error == std::errc() && std::string_view(end, line.data() + line.size()) == " kB" ? kilobytes * 1024 : 0;
    }
    return 0;
}

void sortAndCompressTables(const std::vector<std::string>& fileNames, unsigned long threads,
                           const std::vector<std::string>& keys, uint64_t memoryBytes) {
    std::vector<std::pair<uintmax_t, std::string>> bySize;
    for (const std::string& fileName : fileNames) bySize.emplace_back(sizeOrZero(fileName), fileName);
    std::stable_sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    const TableSortPlan plan = planTableSorts(bySize.size(), threads, memoryBytes);
    gLogger.info("Sorting %lu tables, %lu at a time, each with %lu threads and a buffer of %lu MiB", bySize.size(),
                 plan.concurrentTables, plan.threadsPerTable, plan.bufferBytesPerTable >> 20);
    ChildGroup children;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex causeMutex;
    std::string cause;  // the first failure that names its file and reason
    auto work = [&]() {
        try {
            for (size_t i = next++; i < bySize.size() && !children.stopped(); i = next++) {
                std::string tableCause;
                if (!sortAndCompressTable(children, bySize[i].second, plan, keys, tableCause)) {
                    failed = true;
                    children.stop();
                    std::lock_guard<std::mutex> lock(causeMutex);
                    if (cause.empty()) cause = tableCause;
                }
            }
        } catch (const std::exception& e) {
            gLogger.error("%s", e.what());
            failed = true;
            children.stop();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned long w = 1; w < plan.concurrentTables; ++w) workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();
    if (!cause.empty()) throw std::runtime_error(cause);
    if (failed) throw commandFailure();
}
