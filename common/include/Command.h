#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// One external program with its arguments, extra environment variables, optional log files for
// its standard output and standard error, and optionally a next command that reads its standard
// output through a pipe. `_execute` starts the whole chain without waiting; `_wait` collects one
// process. `runCommandAndLogError` (Util.h) is the usual driver.
class Command {
public:
    using Environment = std::map<std::string, std::string>;

    // A command without program; set it with setApplication before running.
    Command();
    // The program is run by its path when it begins with "/", else looked up on the search path.
    explicit Command(const std::string& program, const Environment& environment = {});
    // Copies program, arguments, environment, logging settings and the whole chain behind it;
    // the copy has no process, exit code 0 and empty log paths.
    Command(const Command& other);
    Command& operator=(const Command& other);
    Command(Command&&) noexcept = default;
    Command& operator=(Command&&) noexcept = default;
    // Neither waits for nor stops a started process.
    ~Command() = default;

    // Replaces the program and the first argument.
    void setApplication(const std::string& program);
    void addArguments(const std::vector<std::string>& arguments);

    // Send standard output (ignored on a piped command) or standard error to a log file named
    // prefix + "_" (no "_" when the prefix is empty) + program base name + start time + ".stdout.log"
    // or ".stderr.log". The ...ToFile spellings are the same operations.
    void logStdout(const std::string& prefix);
    void logStderr(const std::string& prefix);
    void logStdoutToFile(const std::string& prefix) { logStdout(prefix); }
    void logStderrToFile(const std::string& prefix) { logStderr(prefix); }

    // Every command runs in a process group of its own, whose id is its pid, under a keeper that ends the group
    // when this process dies, even by SIGKILL (TiedChild.h). This also ends that group when the run is
    // interrupted by a stop signal while the command runs (Interruption.h). It holds for this command only: set
    // it on each command of a chain.
    void startInOwnProcessGroup() { _ownProcessGroup = true; }

    // Pipes this command's standard output into a copy of `next` (and the chain behind it).
    // Throws std::invalid_argument "Next command has no set application" when it has no program.
    void pipeTo(const Command& next);

    // Starts this command and every command piped after it. `inputPipe` (read end first) becomes
    // the standard input of the child and is closed in the parent; null gives it /dev/null (a program run from a
    // terminal never waits for it: TiedChild.h).
    // Returns 0 when all were started, else the negative error number of the failing start.
    int _execute(int* inputPipe = nullptr);
    // Waits for this command's own process, stores and returns its exit status (128 + signal for a
    // death by signal; the negative error number when the status cannot be collected). Returns the
    // stored exit code when no process is running.
    int _wait();

    // Environment assignments, a blank, the program, a blank and the arguments.
    std::string getExecutedCommandAsString() const;
    // Framed multi-line report of the command, its exit code, log paths and, when asked, the
    // lines of its standard-error log.
    std::string getCommandSummaryAsString(bool includeStderrContents) const;

    bool hasApplication() const { return !_program.empty(); }
    const std::string& getApplication() const { return _program; }
    // Slot 0 holds the program as given, the rest are the arguments.
    const std::vector<std::string>& getArguments() const { return _arguments; }
    const Environment& getEnvironment() const { return _environment; }
    pid_t getPid() const { return _pid; }
    int getExitCode() const { return _exitCode; }
    void setExitCode(int exitCode) { _exitCode = exitCode; }
    const std::string& getStdoutLogPath() const { return _stdoutLogPath; }
    const std::string& getStderrLogPath() const { return _stderrLogPath; }
    bool isPiped() const { return _piped; }
    Command* getNextCommand() const { return _next.get(); }

private:
    std::vector<char*> _buildArgv();
    std::vector<std::string> _buildEnvironmentEntries() const;
    int _spawn(int stdinFd, int stdoutFd, int stderrFd);

    Environment _environment;
    std::vector<std::string> _arguments{""};
    std::string _program;
    pid_t _pid = -1;
    bool _logStdout = false;
    bool _logStderr = false;
    std::string _stdoutLogPrefix;
    std::string _stderrLogPrefix;
    std::string _stdoutLogPath;
    std::string _stderrLogPath;
    int _exitCode = 0;
    std::unique_ptr<Command> _next;
    bool _piped = false;
    bool _ownProcessGroup = false;
};
