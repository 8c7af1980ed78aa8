/*
 * Runs external commands to completion and reports their failures, and handles the files around
 * them: listing a directory, making a temporary directory, building a sort command and packing
 * matching log files into a gzip-compressed tar archive. `runToCompletion` is the one path by
 * which commands are run here, so the exit-code rule it keeps (the last failing stage wins) holds
 * for `runCommandAndLogError`, `sortTxtFile` and `compressLogFiles` alike. `compressLogFiles`
 * switches the process working directory while tar runs and while the packed files are removed.
 * The working directory is process-wide, so every thread sees that change while it lasts.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Util.h"
#include "UtilLogger.h"

namespace {

// A printf format whose single %s takes a command summary; it is logged once for each failing
// stage.
const char* const NON_ZERO_EXIT_MESSAGE = "Non-zero exit code when running the below command:\n%s";
const char* const SYSTEM_CALL_FAILURE = "Got non-zero exit code when making a system call.";

// Starts the command and collects every process of its chain. The result, also stored as the
// command's exit code: a start failure's code, else the status of the last failing process, else 0.
int runToCompletion(Command& command) {
    // Cleared first so that a value from an earlier run of the same command never survives this
    // one.
    command.setExitCode(0);
    if (!command.hasApplication()) {
        std::fprintf(stderr, "No application set, returning -ENOENT (%d)\n", ENOENT);
        // A negative code cannot be mistaken for a process status, yet every caller's `!= 0` test
        // still treats it as failure.
        command.setExitCode(-ENOENT);
        return -ENOENT;
    }
    // A non-zero result means the chain did not start, so no stage is waited for.
    int result = command._execute();
    if (result == 0) {
        // Every stage is waited for, the first included, and a later failure replaces an earlier
        // one. For example, stage statuses 0, 2, 1 give 1.
        for (Command* stage = &command; stage != nullptr; stage = stage->getNextCommand()) {
            if (const int status = stage->_wait(); status != 0) result = status;
        }
    }
    command.setExitCode(result);
    return result;
}

// Changes into a directory for its lifetime and back afterwards, on every path.
class WorkingDirectoryChange {
public:
    // The previous directory is read before the change. If `chdir` fails, only a warning is
    // logged, and the destructor still returns to `_previous`.
    WorkingDirectoryChange(const char* caller, const std::string& directory)
        : _caller(caller), _previous(std::filesystem::current_path().string()) {
        if (const int result = ::chdir(directory.c_str()); result != 0) {
            gUtilLogger.warning("%s: Failed to change directory to: %s. Return code: %i", _caller, directory.c_str(),
                                result);
        }
    }
    ~WorkingDirectoryChange() {
        if (const int result = ::chdir(_previous.c_str()); result != 0) {
            gUtilLogger.warning("%s: Failed to change directory back to: %s. Return code: %i", _caller,
                                _previous.c_str(), result);
        }
    }
    // Copying is removed so that the change back happens exactly once.
    WorkingDirectoryChange(const WorkingDirectoryChange&) = delete;
    WorkingDirectoryChange& operator=(const WorkingDirectoryChange&) = delete;

private:
    // Only the pointer is kept, so the caller's string must outlive this object; a string literal
    // does.
    const char* _caller;
    std::string _previous;
};

}  // namespace

// Returns true on failure and false on success. Mode 0666 is still reduced by the process umask.
bool create_named_pipe(const std::string& path) {
    if (::mkfifo(path.c_str(), 0666) == 0) return false;
    std::fprintf(stderr, "Failed to create named pipe %s: %s\n", path.c_str(), std::strerror(errno));
    return true;
}

// The head command is logged unconditionally, because it carries the chain's overall result. Later
// stages are logged only if their own exit code is non-zero.
void logCommandFailure(const Command& command, Logger& logger, bool withStderrContents) {
    logger.error(NON_ZERO_EXIT_MESSAGE, command.getCommandSummaryAsString(withStderrContents).c_str());
    for (const Command* stage = command.getNextCommand(); stage != nullptr; stage = stage->getNextCommand()) {
        if (stage->getExitCode() != 0) {
            logger.error(NON_ZERO_EXIT_MESSAGE, stage->getCommandSummaryAsString(withStderrContents).c_str());
        }
    }
}

std::runtime_error commandFailure() { return std::runtime_error(SYSTEM_CALL_FAILURE); }

// The failure is logged before any throw, so the log holds the details even when the caller only
// sees the generic exception.
int runCommandAndLogError(Command& command, Logger& logger, bool withStderrContents, bool throwOnError) {
    const int result = runToCompletion(command);
    if (result != 0) {
        logCommandFailure(command, logger, withStderrContents);
        if (throwOnError) throw commandFailure();
    }
    return result;
}

// `directory_iterator` throws `filesystem_error` if the directory cannot be opened. The entries
// come in no particular order and exclude "." and "..".
std::vector<std::filesystem::path> getDirectoryContents(const std::string& directory) {
    gUtilLogger.debug("Getting directory contents for: %s", directory.c_str());
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) entries.push_back(entry.path());
    gUtilLogger.debug("Found %lu entries in the directory: %s", entries.size(), directory.c_str());
    return entries;
}

// `mkdtemp` replaces the trailing XXXXXX of the template in place. The returned string is
// therefore the created path, not the template. After 101 failed attempts the function throws.
std::string createtmpDir(const std::string& pathTemplate) {
    constexpr int ATTEMPTS = 101;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        std::string candidate = pathTemplate;  // every attempt starts from the caller's template
        if (::mkdtemp(candidate.data()) != nullptr) {
            gUtilLogger.debug("Sleeping for 1 second to allow the filesystem to synchronize");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return candidate;
        }
        gUtilLogger.debug("Failed to create temp directory: %s\n", std::strerror(errno));
    }
    throw std::runtime_error("Failed to create temp directory with prefix: " + pathTemplate +
                             " after multiple attempts !");
}

Command sortTxtFileCommand(const std::string& inputPath, const std::string& outputPath, uint64_t parallelThreads,
                           const std::string& fieldSeparator, const std::string& bufferSize,
                           const std::vector<std::string>& keyArguments) {
    // LC_ALL=C makes sort compare plain bytes, so the order does not depend on the user's locale.
    Command sort("sort", {{"LC_ALL", "C"}});
    sort.addArguments(keyArguments);
    // The key arguments come before the options. The "--" makes an input path starting with '-'
    // count as a file, not an option.
    sort.addArguments({"-t", fieldSeparator, "-S", bufferSize, "--parallel", std::to_string(parallelThreads), "-o",
                       outputPath, "--", inputPath});
    sort.logStderr("");
    sort.logStdout("");
    return sort;
}

void sortTxtFile(const std::string& inputPath, std::string outputPath, uint64_t parallelThreads,
                 const std::string& fieldSeparator, const std::string& bufferSize,
                 std::vector<std::string> keyArguments) {
    Command sort = sortTxtFileCommand(inputPath, outputPath, parallelThreads, fieldSeparator, bufferSize, keyArguments);
    // Failures are logged with their stderr contents and then thrown.
    runCommandAndLogError(sort, gUtilLogger, true, true);
}

// `regex_search` matches the pattern anywhere in a file name. Returns "" when nothing matches;
// otherwise returns the archive name relative to `directory`.
std::string compressLogFiles(const std::string& directory, const std::string& archiveBaseName,
                             const std::regex& pattern, bool keepFiles) {
    std::vector<std::string> names;
    for (const auto& entry : getDirectoryContents(directory)) {
        const std::string name = entry.filename().string();
        if (std::regex_search(name, pattern)) names.push_back(name);
    }
    if (names.empty()) {
        gUtilLogger.debug(
            "Found no logfiles matching given pattern in the directory: %s. No tar archive will be created.",
            directory.c_str());
        return "";
    }

    // The archive and the names passed to tar are relative, so they resolve inside `directory`
    // until this object is destroyed on return or throw.
    const WorkingDirectoryChange insideLogDirectory("compressLogFiles", directory);
    const std::string archiveName = archiveBaseName + ".tar.gz";
    Command tar("tar");
    tar.addArguments({"czf", archiveName, "--"});
    tar.addArguments(names);
    tar.logStderr("");
    tar.startInOwnProcessGroup();  // ended with the run's other children on a stop signal
    const int status = runToCompletion(tar);
    // tar's status 1 is treated as non-fatal: its stderr is logged, each line indented by four
    // spaces, and the run goes on to the removal.
    if (status == 1) {
        std::ifstream stderrFile(tar.getStderrLogPath());
        if (stderrFile) {
            std::string lines;
            for (std::string line; std::getline(stderrFile, line);) lines += "    " + line + "\n";
            gUtilLogger.error("Non-fatal error when running tar:\n%s", lines.c_str());
        }
    } else if (status != 0) {
        gUtilLogger.error(NON_ZERO_EXIT_MESSAGE, tar.getCommandSummaryAsString(true).c_str());
        throw std::runtime_error(SYSTEM_CALL_FAILURE);
    }
    // The removal is reached only after status 0 or 1; the throw on any other status leaves the
    // originals in place.
    if (!keepFiles) {
        for (const auto& name : names) std::filesystem::remove(name);
    }
    return archiveName;
}
