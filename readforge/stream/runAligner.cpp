#include "runAligner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Command.h"
#include "Interruption.h"
#include "StarSharedGenome.h"
#include "TiedChild.h"

namespace {

// How often a genome load looks at the segment under the genome's key.
constexpr std::chrono::milliseconds GENOME_WATCH_INTERVAL(200);

Logger gAlignerLogger("Run Aligner:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);

void runGenomeCommand(const std::string& mode, const std::string& indexDirectory, const std::string& logPrefix) {
    Command command;
    command.setApplication("STAR");
    command.addArguments({"--genomeLoad", mode, "--genomeDir", indexDirectory});
    command.logStderrToFile(logPrefix);
    command.logStdoutToFile(logPrefix);
    runCommandAndLogError(command, gAlignerLogger, true, true);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Ends the whole process group of this process: it, STAR and the writers behind STAR.
void endOwnGroup(int) { kill(0, SIGKILL); }

// Makes this process (the alignment, or the genome load) the leader of a process group of its own,
// which its children and what they start join and which ends when Readforge ends, even by SIGKILL, or
// stops it by a signal.
void tieToParent(pid_t parent) {
    setpgid(0, 0);
    tied_child::startChildrenInThisGroup();
    struct sigaction action {};
    action.sa_handler = endOwnGroup;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!tied_child::tieToParent(parent, SIGTERM)) endOwnGroup(0);  // Readforge ended before the tie was made
}

// Closes every descriptor above standard error: the alignment process needs none of the parent's
// files, and an inherited write end of the pipe would keep the aligner from ever seeing its end.
void closeInheritedDescriptors() {
    const int highest = static_cast<int>(sysconf(_SC_OPEN_MAX));
    for (int fd = 3; fd < highest && fd < 65536; ++fd) {
        close(fd);
    }
}

// Tells the parent that the aligner failed, lets a pending open of the pipe for writing complete,
// and ends the alignment process with status 1.
[[noreturn]] void failAlignment(const std::string& r2File, pid_t parent) {
    gAlignerLogger.debug("Sending the SIGUSR1 signal to the parent process");
    kill(parent, SIGUSR1);
    if (!r2File.empty()) {
        const int fd = open(r2File.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (fd >= 0) {
            close(fd);
        }
    }
    _exit(1);
}

// Collects every remaining child of the alignment process (the writers behind STAR); false when
// one failed.
bool reapRemainingChildren() {
    bool allSucceeded = true;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, 0)) > 0 || (pid < 0 && errno == EINTR)) {
        if (pid < 0) {
            continue;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            gAlignerLogger.error("The alignment writer (pid %d) failed with %s %d", pid,
                                 WIFEXITED(status) ? "exit status" : "signal",
                                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            allSucceeded = false;
        }
    }
    return allSucceeded;
}

// Holds a forked child until the parent has registered it for the stop signals: the child waits
// for one byte, and ends without starting its work when the parent is gone first.
class StartGate {
public:
    StartGate() {
        // A socket pair rather than a pipe: opening the gate of a child already killed by a stop
        // signal must not end Readforge by SIGPIPE before the stop handler has cleaned up.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _ends) != 0) {
            throw std::runtime_error(std::string("Failed to create the start gate: ") + strerror(errno));
        }
    }
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    ~StartGate() {
        closeEnd(0);
        closeEnd(1);
    }

    // In the child: true once the parent opened the gate, false when the parent ended first.
    bool waitForParent() {
        closeEnd(1);
        char go = 0;
        ssize_t got = 0;
        while ((got = read(_ends[0], &go, 1)) < 0 && errno == EINTR) {
        }
        closeEnd(0);
        return got == 1;
    }
    void open() {
        closeEnd(0);
        [[maybe_unused]] const ssize_t written = send(_ends[1], "g", 1, MSG_NOSIGNAL);
        closeEnd(1);
    }

private:
    void closeEnd(int end) {
        if (_ends[end] >= 0) {
            close(_ends[end]);
            _ends[end] = -1;
        }
    }
    int _ends[2] = {-1, -1};
};

Command commandOf(const std::vector<std::string>& line) {
    Command command;
    command.setApplication(line.front());
    command.addArguments(std::vector<std::string>(line.begin() + 1, line.end()));
    return command;
}

void align_with_STAR(const AlignerCommandSettings& settings, pid_t parent) {
    gAlignerLogger.debug(
        "\n\talign_with_STAR(\n\t\tr2File = \"%s\",\n\t\talignmentIndexDir = \"%s\",\n\t\toutputPrefix = \"%s\",\n\t\t"
        "threads = %lu )",
        settings.r2File.c_str(), settings.alignmentIndexDir.c_str(), settings.outputPrefix.c_str(), settings.threads);
    const std::string logPrefix = "Align_" + settings.outputPrefix.substr(0, settings.outputPrefix.size() - 1);

    Command aligner = commandOf(starCommandLine(settings));
    // The file writer's messages go to Readforge's standard error: a log file beside the output
    // could not take them when the disk is full.
    Command writer = commandOf(alignmentFileWriterCommandLine(settings));
    if (settings.compressAlignment) {
        Command compressor = commandOf(bamCompressorCommandLine(settings));
        compressor.logStderrToFile(logPrefix);
        compressor.pipeTo(writer);
        aligner.pipeTo(compressor);
    } else {
        aligner.pipeTo(writer);
    }
    if (!settings.extraSeqs.empty()) {
        gAlignerLogger.debug("Appending amendments to the STAR command");
    }
    gAlignerLogger.debug("Flagging the starAligner Command to log stderr and stdout to file");
    aligner.logStderrToFile(logPrefix);
    gAlignerLogger.info("    Running starAligner command: %s", aligner.getExecutedCommandAsString().c_str());
    const int exitCode = runCommandAndLogError(aligner, gAlignerLogger, true, false);
    const bool writerSucceeded = reapRemainingChildren();
    gAlignerLogger.info("    starAligner Command has completed");
    if (exitCode != 0 || !writerSucceeded) {
        failAlignment(settings.r2File, parent);
    }
}

// Waits for the genome load in process group `pid` and returns what waitpid returned, watching the
// genome's key meanwhile. A segment there that will never become this genome ends the group, and
// its ForeignGenomeSegment leaves once the group is gone. A segment that a live process is loading
// (another run of this index) is waited for, as STAR waits for it. One left half-loaded that was
// not there when the load began (`genomeBefore`) is the load's own: the load ends as failed.
pid_t waitForGenomeLoad(pid_t pid, const StarSharedGenome& genome, std::optional<int> genomeBefore, int& status) {
    for (;;) {
        const pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited != 0 && !(waited < 0 && errno == EINTR)) return waited;
        try {
            genome.checkGenomeKey();
        } catch (const ForeignGenomeSegment&) {
            kill(-pid, SIGKILL);
            pid_t reaped = 0;
            while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            // STAR runs as a child of its dispatcher in the group: the counter it may have made is
            // released once the whole group is gone.
            for (int tries = 0; tries < 100 && kill(-pid, 0) == 0; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (genome.halfLoadedSince(genomeBefore)) return reaped;
            throw;
        }
        std::this_thread::sleep_for(GENOME_WATCH_INTERVAL);
    }
}

}  // namespace

void set_run_aligner_log_level(Logger::Level level) { gAlignerLogger.level = level; }

void loadSTARIndexToMem(const std::string& indexDirectory) {
    // A segment in the genome's place that will never become this genome would hold STAR for up to
    // 100 minutes: the load gives up on it at once, before STAR starts or while it waits.
    const StarSharedGenome genome(indexDirectory);
    genome.checkGenomeKey();
    genome.checkCounterKey();
    const std::optional<int> genomeBefore = genome.genomeId();
    const std::optional<int> counterBefore = genome.counterId();
    // The load runs in a process group of its own, tied to Readforge like the alignment, so that a
    // stop signal ends the load and waits for it before the genome is removed: a load still running
    // would keep the genome attached, and the removal would leave it in shared memory.
    const pid_t parent = getpid();
    StartGate gate;
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("Failed to fork the genome load: ") + strerror(errno));
    }
    if (pid == 0) {
        tieToParent(parent);
        if (!gate.waitForParent()) {
            _exit(1);
        }
        try {
            runGenomeCommand("LoadAndExit", indexDirectory, "STARLoadIndex");
            _exit(0);
        } catch (...) {
            _exit(1);
        }
    }
    setpgid(pid, pid);
    interruption::setChildGroup(pid);
    gate.open();
    int status = 0;
    pid_t waited = 0;
    try {
        waited = waitForGenomeLoad(pid, genome, genomeBefore, status);
    } catch (const ForeignGenomeSegment&) {
        interruption::setChildGroup(0);
        genome.removeCounterMadeSince(counterBefore);
        throw;
    }
    interruption::setChildGroup(0);
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("Failed to load the STAR genome of " + indexDirectory + " into shared memory");
    }
}

void removeSTARIndexFromMem(const std::string& indexDirectory) {
    // STAR removes the genome with its counter; asked to remove a genome that is not loaded (after
    // a load that failed), it makes a counter and leaves it, which would block an index whose folder
    // has the next inode.
    const StarSharedGenome genome(indexDirectory);
    try {
        runGenomeCommand("Remove", indexDirectory, "STARRemoveIndex");
    } catch (...) {
        genome.removeOrphanedCounter();
        throw;
    }
    genome.removeOrphanedCounter();
}

std::string untarAlignmentIndex(const std::string& archivePath, const std::string& targetDirectory) {
    Command tar;
    tar.setApplication("tar");
    tar.addArguments({"xf", archivePath, "--directory", targetDirectory, "--use-compress-program=pigz"});
    tar.logStderrToFile("");
    tar.logStdoutToFile("");
    gAlignerLogger.debug("Running untarAlignmentIndex Command to uncompress the aligner index");
    runCommandAndLogError(tar, gAlignerLogger, true, true);
    gAlignerLogger.debug("untarAlignmentIndex Command has completed");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    gAlignerLogger.debug("Getting the directory contents for: %s", targetDirectory.c_str());
    for (const auto& entry : getDirectoryContents(targetDirectory)) {
        if (std::filesystem::is_directory(entry)) {
            const std::string name = std::filesystem::path(entry).filename().string();
            if (name.empty()) {
                break;
            }
            return targetDirectory + "/" + name;
        }
    }
    throw std::runtime_error("Could not locate alignment index directory in the uncompressed tar archive here: " +
                             targetDirectory);
}

std::vector<std::string> starCommandLine(const AlignerCommandSettings& settings) {
    std::vector<std::string> line = {settings.useSTARLong ? "STARlong" : "STAR",
                                     "--runThreadN",
                                     std::to_string(settings.threads),
                                     "--genomeDir",
                                     settings.alignmentIndexDir,
                                     "--outSAMtype",
                                     "SAM",
                                     "--outSAMunmapped",
                                     "Within",
                                     "--readFilesIn",
                                     settings.r2File,
                                     "--outFileNamePrefix",
                                     settings.outputPrefix,
                                     "--outSJtype",
                                     "None"};
    if (!settings.starParams.empty()) {
        line.insert(line.end(), settings.starParams.begin(), settings.starParams.end());
    } else {
        line.insert(line.end(), STAR_DEFAULT_TUNING.begin(), STAR_DEFAULT_TUNING.end());
    }
    if (settings.useSTARLong) {
        line.insert(line.end(), {"--seedPerReadNmax", "10000"});
    }
    line.insert(line.end(), {"--outStd", "SAM"});
    if (!settings.extraSeqs.empty()) {
        // STAR takes the flag once, followed by all files; they go last to first.
        line.push_back("--genomeFastaFiles");
        line.insert(line.end(), settings.extraSeqs.rbegin(), settings.extraSeqs.rend());
    } else {
        line.insert(line.end(), {"--genomeLoad", "LoadAndKeep"});
    }
    return line;
}

std::vector<std::string> bamCompressorCommandLine(const AlignerCommandSettings& settings) {
    if (!settings.compressAlignment) {
        return {};
    }
    return {"samtools", "view", "--threads", std::to_string(settings.outputCompressionThreads), "--output-fmt", "BAM"};
}

std::vector<std::string> alignmentFileWriterCommandLine(const AlignerCommandSettings& settings) {
    const std::string name =
        settings.outputPrefix + (settings.compressAlignment ? "Aligned.out.bam" : "Aligned.out.sam");
    return {"dd", "of=" + name + UNFINISHED_SUFFIX, "bs=1M", "status=none"};
}

int run_aligner(const std::string& r2File, const std::string& library, const std::string& alignerIndex,
                const std::vector<std::string>& extraSeqs, AssayType assay, const std::string& runName, bool isVDJ,
                unsigned long threads, unsigned long outputCompressionThreads, unsigned long maxThreads,
                bool compressAlignment, const std::vector<std::string>& starParams, bool useSTARLong) {
    gAlignerLogger.debug(
        "\n\trun_aligner(\n\t\tr2File = \"%s\",\n\t\tlibrary = \"%s\",\n\t\talignerIndex = \"%s\",\n\t\tassay = "
        "\"%s\",\n\t\trunName = \"%s\",\n\t\tisVDJ = %s,\n\t\tthreads = %lu,\n\t\tcompressionThreads = %lu )",
        r2File.c_str(), library.c_str(), alignerIndex.c_str(), assayTypeToStr(assay).c_str(), runName.c_str(),
        boolText(isVDJ), threads, maxThreads);
    const AlignerCommandSettings settings{r2File,
                                          alignerIndex,
                                          extraSeqs,
                                          runName + "_" + library + "_",
                                          threads,
                                          outputCompressionThreads,
                                          compressAlignment,
                                          starParams,
                                          useSTARLong};
    const pid_t parent = getpid();
    gAlignerLogger.debug("Calling fork()");
    const pid_t pid = fork();
    gAlignerLogger.debug("fork returned %d", pid);
    if (pid < 0) {
        gAlignerLogger.critical("Failed to fork: %s", strerror(errno));
        return -1;
    }
    if (pid > 0) {
        setpgid(pid, pid);  // also here, so that the group exists once this returns
        return pid;
    }
    // The alignment management process: it runs only this code and never returns.
    try {
        tieToParent(parent);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGUSR1, SIG_DFL);
        closeInheritedDescriptors();
        gAlignerLogger.debug("assay = \"%s\", runName = \"%s\", outputPrefix = \"%s\"", assayTypeToStr(assay).c_str(),
                             runName.c_str(), settings.outputPrefix.c_str());
        align_with_STAR(settings, parent);
        gAlignerLogger.debug("run_aligner has completed");
        _exit(0);
    } catch (...) {
        failAlignment(r2File, parent);
    }
}
