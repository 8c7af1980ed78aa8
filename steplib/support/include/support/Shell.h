#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Running external commands for the steps. Every form records the command's standard error in
// the package log. Every command runs as a process group of its own under a keeper (TiedChild.h): the group,
// with what the command starts itself (the stages of a shell pipeline), ends when this process dies, even by
// SIGKILL, and a stop signal sent to the group of a command (kill(-pid, signal)) ends it whole. A command reads
// /dev/null as its standard input and is never stopped by the terminal. Shell text runs under
// "bash -o pipefail -c", so a failed stage of a pipeline fails the command; words that come from outside must be quoted
// with shell_quote.
namespace support::shell {

// A command that ran and failed: a non-zero exit status, or death by a signal (returncode is
// then minus the signal number). `output` is what the caller found wrong, when the status alone
// does not tell; it ends the message.
class CalledProcessError : public std::runtime_error {
public:
    CalledProcessError(int returncode, std::string cmd, std::string output = {});
    int returncode() const { return returncode_; }
    const std::string& cmd() const { return cmd_; }
    const std::string& output() const { return output_; }

private:
    int returncode_;
    std::string cmd_;
    std::string output_;
};

// A command that could not be started at all (program missing, not executable, no resources).
class CommandStartError : public std::runtime_error {
public:
    CommandStartError(std::string cmd, int error_number);
    const std::string& cmd() const { return cmd_; }
    int error_number() const { return error_number_; }

private:
    std::string cmd_;
    int error_number_;
};

// Quotes one word for the shell: plain words (letters, digits and @%+=:,./_-) stay as they are,
// the empty word becomes '', anything else is put in single quotes.
std::string shell_quote(const std::string& word);
// The word always in single quotes, a single quote inside written as '"'"'.
std::string single_quote(const std::string& word);
// The words quoted and joined by blanks: the text form of an argument list.
std::string join_quoted(const std::vector<std::string>& argv);

struct RunOptions {
    bool out_return = false;      // return the standard output as lines
    bool keep_line_ends = false;  // with out_return: keep each line's "\n"
    // Every command runs as a process group of its own under a keeper, whose pid (the group's id)
    // foreground_child() gives: a stop signal (SIGINT, SIGTERM, SIGHUP) sent to the group, or the death of the
    // process that started it (by SIGKILL too), ends every process of the command, a pipeline's stages included.
    // The keeper kills what is left of the group after a few seconds, removes `partial_outputs` and ends like the
    // command (status 0 for one that handled the stop and exited 0), the same as a command that ends by itself.
    std::vector<std::string> partial_outputs;  // files removed when the command is stopped
};

// Plain form: runs the program (found on the search path) with its arguments and waits.
// Returns the output lines with out_return, otherwise nothing.
// Throws CommandStartError or CalledProcessError.
std::vector<std::string> shell_command_log_stderr(const std::vector<std::string>& argv, const RunOptions& options = {});
// Shell form: runs the text under "bash -o pipefail -c" and waits.
std::vector<std::string> shell_command_log_stderr(const std::string& shell_text, const RunOptions& options = {});

// The process id of the child that a foreground form (shell_command_log_stderr, run_captured) is waiting for
// at this moment (the latest started, when several threads wait), or 0. Safe to call from a signal handler, which can
// pass its signal on to that child so that the child does not outlive the process.
pid_t foreground_child();

// Handle of a command running in the background. Its standard error goes to an unnamed
// temporary file, read back by stderr_text(). The child is reaped by poll()/wait(); a handle
// destroyed while its child still runs stops it (SIGTERM to its group, SIGKILL when it
// has not ended two seconds later) and reaps it. After a SIGKILL to the group, wait() returns once
// nothing of the group is left (two seconds at most).
class BackgroundProcess {
public:
    BackgroundProcess(pid_t pid, std::string args, int stderr_fd);
    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    pid_t pid() const { return pid_; }
    const std::string& args() const { return args_; }
    // Nothing while the child runs; its exit status (minus the signal number after a death by signal)
    // once it has ended.
    std::optional<int> poll();
    int wait();
    std::optional<int> returncode() const { return returncode_; }
    // Everything the child has written to its standard error so far.
    std::string stderr_text() const;
    std::vector<std::string> stderr_lines() const;
    // Sends `signal` to the child's process group.
    void send_signal(int signal);

private:
    void release();
    pid_t pid_ = -1;
    std::string args_;
    int stderr_fd_ = -1;
    std::optional<int> returncode_;
};

// Captured form: runs the program (no shell) with its standard output and standard error both
// captured as text, and waits. The status is returned, not judged; a program that cannot be started
// throws CommandStartError.
struct CapturedRun {
    int returncode = 0;  // exit status, or minus the signal number after a death by signal
    std::string out;
    std::string err;
};
CapturedRun run_captured(const std::vector<std::string>& argv);

// Splits text into words the way the shell does (blanks separate words; single quotes, double
// quotes and backslashes quote), without any expansion. Throws std::invalid_argument for an
// unterminated quote or a trailing backslash.
std::vector<std::string> split_shell_words(const std::string& text);

// Background form: starts the shell text (or the program) and returns at once. With
// new_session the child's process group (whose id is its pid) is a session of its own too.
BackgroundProcess start_background(const std::string& shell_text, bool new_session = true);
BackgroundProcess start_background(const std::vector<std::string>& argv, bool new_session = true);

// Ends the process by `signal` (its default action restored and the signal unblocked in the calling thread);
// safe in a signal handler and in a forked child.
[[noreturn]] void die_by_signal(int signal);

// The last `n` lines of a text file, as text. Never throws: an unreadable file gives a note.
std::string tail(int n, const std::string& path);

}  // namespace support::shell
