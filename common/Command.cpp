#include "Command.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "FileDescriptor.h"
#include "Interruption.h"
#include "Util.h"

extern char** environ;

namespace {

// Owns a spawn file-action list.
class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&_actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&_actions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    int redirect(int fd, int target) { return fd < 0 ? 0 : posix_spawn_file_actions_adddup2(&_actions, fd, target); }
    const posix_spawn_file_actions_t* get() const { return &_actions; }

private:
    posix_spawn_file_actions_t _actions;
};

// Spawn attributes that start a child with no signal blocked and the stop signals at their
// default action, whatever the spawning thread blocks or handles.
class SpawnSignalDefaults {
public:
    SpawnSignalDefaults() {
        posix_spawnattr_init(&_attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&_attributes, &none);
        sigset_t stops;
        sigemptyset(&stops);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, signal);
        posix_spawnattr_setsigdefault(&_attributes, &stops);
        posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSignalDefaults() { posix_spawnattr_destroy(&_attributes); }
    SpawnSignalDefaults(const SpawnSignalDefaults&) = delete;
    SpawnSignalDefaults& operator=(const SpawnSignalDefaults&) = delete;
    const posix_spawnattr_t* get() const { return &_attributes; }

private:
    posix_spawnattr_t _attributes;
};

// The local start time as "_%Y%m%d%H%M%S".
std::string startTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm calendar{};
    localtime_r(&now, &calendar);
    char buffer[32];
    const size_t length = std::strftime(buffer, sizeof(buffer), "_%Y%m%d%H%M%S", &calendar);
    return std::string(buffer, length);
}

std::string baseName(const std::string& program) {
    const size_t slash = program.find_last_of('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

std::string logPath(const std::string& prefix, const std::string& program, const std::string& stamp,
                    const char* ending) {
    return prefix + (prefix.empty() ? "" : "_") + baseName(program) + stamp + ending;
}

// Opens a log file for appending, close-on-exec; -errno on failure after the given message.
int openLogFile(const std::string& path, const char* failureFormat, FileDescriptor& out) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        std::fprintf(stderr, failureFormat, path.c_str());
        return -error;
    }
    out.reset(fd);
    return 0;
}

// 0 once the child's status is in `status`, else the negative error number of the wait.
int waitIgnoringInterrupts(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) return -errno;
    }
    return 0;
}

// The file that posix_spawnp would run for `program`: the program itself when it holds '/', else the
// first executable file of that name in a folder of PATH; empty when there is none.
std::string programPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    while (true) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
        struct stat file {};
        if (::stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) return "";
        folders.remove_prefix(colon + 1);
    }
}

// In a child between fork and exec: makes `fd` (when not -1) the descriptor `target`, open across exec.
bool redirectInChild(int fd, int target) {
    if (fd < 0) return true;
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Starts `path` with `argv` and `envp` as the leader of a new process group that is killed when the
// thread starting it ends, even by SIGKILL (the parent-death signal, set in the child itself), with
// the given descriptors (-1: inherited) as its standard streams, no signal blocked and the stop
// signals at their default action. Between fork and exec the child makes async-signal-safe calls
// only. Returns the pid, or -1 with errno set; a child that cannot exec ends with status 127.
pid_t startTiedToParent(const std::string& path, char* const argv[], char* const envp[], int stdinFd, int stdoutFd,
                        int stderrFd) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);  // no handler of this process runs in the child
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(signal, &defaults, nullptr);
        if (!redirectInChild(stdinFd, STDIN_FILENO) || !redirectInChild(stdoutFd, STDOUT_FILENO) ||
            !redirectInChild(stderrFd, STDERR_FILENO)) {
            ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), argv, envp);
        ::_exit(127);
    }
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return pid;
}

// Waits until the child has ended without reaping it, so that its pid stays taken.
void waitForEndIgnoringInterrupts(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

}  // namespace

Command::Command() = default;

Command::Command(const std::string& program, const Environment& environment) : _environment(environment) {
    setApplication(program);
}

Command::Command(const Command& other)
    : _environment(other._environment),
      _arguments(other._arguments),
      _program(other._program),
      _logStdout(other._logStdout),
      _logStderr(other._logStderr),
      _stdoutLogPrefix(other._stdoutLogPrefix),
      _stderrLogPrefix(other._stderrLogPrefix),
      _next(other._next ? std::make_unique<Command>(*other._next) : nullptr),
      _piped(other._piped),
      _ownProcessGroup(other._ownProcessGroup) {}

Command& Command::operator=(const Command& other) {
    if (this != &other) *this = Command(other);
    return *this;
}

void Command::setApplication(const std::string& program) {
    _program = program;
    _arguments[0] = program;
}

void Command::addArguments(const std::vector<std::string>& arguments) {
    _arguments.insert(_arguments.end(), arguments.begin(), arguments.end());
}

void Command::logStdout(const std::string& prefix) {
    if (_piped) return;  // standard output belongs to the pipe
    _logStdout = true;
    _stdoutLogPrefix = prefix;
}

void Command::logStderr(const std::string& prefix) {
    _logStderr = true;
    _stderrLogPrefix = prefix;
}

void Command::pipeTo(const Command& next) {
    if (!next.hasApplication()) throw std::invalid_argument("Next command has no set application");
    _logStdout = false;
    _stdoutLogPrefix.clear();
    _next = std::make_unique<Command>(next);
    _piped = true;
}

std::vector<char*> Command::_buildArgv() {
    std::vector<char*> argv;
    argv.reserve(_arguments.size() + 1);
    for (std::string& argument : _arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// The parent's environment with the command's variables set, in the form "name=value".
std::vector<std::string> Command::_buildEnvironmentEntries() const {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (_environment.count(name) == 0) entries.emplace_back(text);
    }
    for (const auto& [name, value] : _environment) entries.push_back(name + "=" + value);
    return entries;
}

// Starts the program with the given descriptors (-1: inherited) as its standard streams.
// Everything the child needs is prepared here, before the process is created.
int Command::_spawn(int stdinFd, int stdoutFd, int stderrFd) {
    std::vector<char*> argv = _buildArgv();
    std::vector<std::string> environmentEntries = _buildEnvironmentEntries();
    std::vector<char*> envp;
    envp.reserve(environmentEntries.size() + 1);
    for (std::string& entry : environmentEntries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    SpawnFileActions actions;
    int result = actions.redirect(stdinFd, STDIN_FILENO);
    if (result == 0) result = actions.redirect(stdoutFd, STDOUT_FILENO);
    if (result == 0) result = actions.redirect(stderrFd, STDERR_FILENO);
    SpawnSignalDefaults attributes;
    pid_t pid = -1;
    auto start = [&]() {
        result = _program.front() == '/'
                     ? posix_spawn(&pid, _program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data())
                     : posix_spawnp(&pid, _program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        return result == 0 ? pid : -1;
    };
    const std::string path = result == 0 && _ownProcessGroup ? programPath(_program) : "";
    if (result == 0 && _ownProcessGroup && path.empty()) {
        result = ENOENT;  // reported as when the program itself is started
    } else if (result == 0 && _ownProcessGroup) {
        // A child in a process group of its own is no longer reached by a signal to this process's
        // group: its parent-death signal ties it to this process instead.
        interruption::startChildGroup([&]() {
            pid = startTiedToParent(path, argv.data(), envp.data(), stdinFd, stdoutFd, stderrFd);
            result = pid < 0 ? errno : 0;
            return pid;
        });
    } else if (result == 0) {
        start();
    }
    if (result != 0) {
        _pid = -1;
        if (result == EAGAIN || result == ENOMEM) {
            std::fprintf(stderr, "Failed to fork\n");
        } else {
            // The message the child would have written: into its standard-error log when logging.
            const std::string message = "execv(p) failed to execute " + _program + ": " + std::strerror(result) + "\n";
            const int fd = stderrFd >= 0 ? stderrFd : STDERR_FILENO;
            [[maybe_unused]] const ssize_t written = ::write(fd, message.data(), message.size());
        }
        return -result;
    }
    _pid = pid;
    return 0;
}

int Command::_execute(int* inputPipe) {
    FileDescriptor inputRead(inputPipe ? inputPipe[0] : -1);
    FileDescriptor inputWrite(inputPipe ? inputPipe[1] : -1);
    if (!hasApplication()) return -ENOENT;

    const std::string stamp = startTimeStamp();
    _stdoutLogPath.clear();
    _stderrLogPath.clear();
    if (_logStdout) _stdoutLogPath = logPath(_stdoutLogPrefix, _arguments[0], stamp, ".stdout.log");
    if (_logStderr) _stderrLogPath = logPath(_stderrLogPrefix, _arguments[0], stamp, ".stderr.log");

    FileDescriptor pipeRead, pipeWrite, stdoutLog, stderrLog;
    if (_piped) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            const int error = errno;
            std::fprintf(stderr, "Failed to create pipe: %s", std::strerror(error));
            return -error;
        }
        pipeRead.reset(fds[0]);
        pipeWrite.reset(fds[1]);
    } else if (_logStdout) {
        if (const int result = openLogFile(_stdoutLogPath, "Failed to open stdout log file: %s\n", stdoutLog)) {
            return result;
        }
    }
    if (_logStderr) {
        if (const int result = openLogFile(_stderrLogPath, "Failed to open stderr log file: %s\n", stderrLog)) {
            return result;
        }
    }

    const int result = _spawn(inputRead.get(), _piped ? pipeWrite.get() : stdoutLog.get(), stderrLog.get());
    if (result != 0) return result;
    inputRead.reset();
    inputWrite.reset();
    stdoutLog.reset();
    stderrLog.reset();
    if (!_piped) return 0;

    int nextInput[2] = {pipeRead.release(), pipeWrite.release()};
    const int nextResult = _next->_execute(nextInput);
    if (nextResult == 0) return 0;
    ::kill(_pid, SIGTERM);
    _wait();
    return nextResult;
}

int Command::_wait() {
    if (_pid < 0) return _exitCode;
    if (_ownProcessGroup) {
        waitForEndIgnoringInterrupts(_pid);
        interruption::forgetChildGroup(_pid);
    }
    int status = 0;
    const int waitError = waitIgnoringInterrupts(_pid, &status);
    _pid = -1;
    if (waitError != 0) {
        _exitCode = waitError;  // the status was lost (for example to an ignored SIGCHLD): never success
    } else if (WIFSIGNALED(status)) {
        _exitCode = 128 + WTERMSIG(status);
    } else {
        _exitCode = WEXITSTATUS(status);
    }
    return _exitCode;
}

std::string Command::getExecutedCommandAsString() const {
    std::vector<std::string> assignments;
    for (const auto& [name, value] : _environment) assignments.push_back(name + "=" + value);
    const std::vector<std::string> arguments(_arguments.begin() + 1, _arguments.end());
    return join(assignments, " ") + " " + _program + " " + join(arguments, " ");
}

std::string Command::getCommandSummaryAsString(bool includeStderrContents) const {
    static const std::string RULE = "------------------------------------\n";
    std::string summary = RULE;
    summary += "executed command: " + getExecutedCommandAsString() + "\n";
    summary += "exit code: " + std::to_string(_exitCode) + "\n";
    summary += "stderr path: " + _stderrLogPath + "\n";
    summary += "stdout path: " + _stdoutLogPath + "\n";
    if (includeStderrContents) {
        summary += "stderr file contents: \n";
        std::ifstream stderrFile(_stderrLogPath);
        if (_stderrLogPath.empty() || !stderrFile) {
            summary += "    Unable to open the stderr file.\n";
        } else {
            for (std::string line; std::getline(stderrFile, line);) summary += "    " + line + "\n";
        }
    }
    return summary + RULE;
}
