#include "Command.h"

#include <fcntl.h>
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
#include "TiedChild.h"
#include "Util.h"

extern char** environ;

namespace {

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

    tied_child::Program program;
    program.path = _program;
    program.argv = argv.data();
    program.envp = envp.data();
    program.stdinFd = stdinFd;
    program.stdoutFd = stdoutFd;
    program.stderrFd = stderrFd;
    pid_t pid = -1;
    if (_ownProcessGroup) {
        // A child in a process group of its own is no longer reached by a signal to this process's
        // group: it is ended with the run's other children on a stop signal instead.
        interruption::startChildGroup([&]() {
            pid = tied_child::start(program);
            return pid;
        });
    } else {
        pid = tied_child::start(program);
    }
    const int result = pid < 0 ? static_cast<int>(-pid) : 0;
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
    // The group, whose keeper passes on no stop sent by this process; a command started with no keeper (by a worker
    // that starts its children in its own group: TiedChild.h) leads none, and is stopped alone.
    if (::kill(-_pid, SIGTERM) != 0) ::kill(_pid, SIGTERM);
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
