/*
 * Runs external programs through tied_child::start in three modes. In the foreground, standard
 * error is logged line by line and standard output is optionally collected. In captured mode, both
 * streams are gathered as raw text. In the background, standard error goes to an unlinked
 * temporary file that a BackgroundProcess owns. The foreground path follows a fixed order: make
 * the pipes, spawn and close the parent's write ends, pump until every read end reports end of
 * file, then reap. The foreground child's id is kept in an atomic so that signal handlers can read
 * it. Shell-style quoting, word splitting and a tail of a file are also provided.
 */
#include "support/Shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <thread>

#include "TiedChild.h"
#include "support/PackageLogger.h"

namespace support::shell {

// Ends this process with the given signal, so a parent sees the same kind of death. The handler is
// reset to default and the signal is unblocked before raising it. _exit(128+signal) runs only if
// raising the signal did not end the process.
[[noreturn]] void die_by_signal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    _exit(128 + signal);
}

namespace {

std::string describe_status(int returncode) {
    // A negative return code is a signal number, as wait_status encodes it.
    if (returncode < 0) return "died with signal " + std::to_string(-returncode) + " (" + strsignal(-returncode) + ")";
    return "returned non-zero exit status " + std::to_string(returncode);
}

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Move assignment closes any descriptor already held before taking the other one. The source
    // is left at -1, so only one Fd ever closes a descriptor.
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = o.fd_;
        o.fd_ = -1;
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Gives up ownership without closing, and the caller must close the returned descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // O_CLOEXEC keeps both ends from passing into any program started later, unless they are
    // explicitly placed on a standard descriptor.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot create a pipe: ") + strerror(errno));
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
}

// Starts the program (found on the search path) under a keeper (TiedChild.h) with the given descriptors on 1 and 2
// (-1: inherited) and /dev/null as standard input, as a process group, optionally a session, of its own: it ends
// with this process, whatever ends it, and a stop signal sent to the group ends it whole and removes
// `partial_outputs`.
pid_t start_tied(const std::vector<std::string>& argv, const std::string& cmd_text, int out_fd, int err_fd,
                 bool new_session, const std::vector<std::string>& partial_outputs = {}) {
    std::vector<char*> args;
    // args points into argv's strings, so argv must stay alive and unchanged while
    // tied_child::start uses program. argv must not be empty, since argv[0] is read as the path.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    tied_child::Program program;
    program.path = argv[0];
    program.argv = args.data();
    program.stdoutFd = out_fd;
    program.stderrFd = err_fd;
    program.newSession = new_session;
    program.partialOutputs = partial_outputs;
    const pid_t pid = tied_child::start(program);
    // tied_child::start reports failure as a negated errno, which is turned back into an error
    // number here.
    if (pid < 0) throw CommandStartError(cmd_text, static_cast<int>(-pid));
    return pid;
}

// pipefail makes a pipeline fail when any stage fails, not only the last one.
std::vector<std::string> bash_argv(const std::string& text) { return {"bash", "-o", "pipefail", "-c", text}; }

int wait_status(pid_t pid);

// Holds the id of the running foreground child, or 0 when there is none. It is set by
// spawn_with_pipes, cleared by wait_foreground, and read through foreground_child.
std::atomic<pid_t> g_foreground_child{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from signal handlers");

// Waits for a foreground child. The child stays published until it has ended but not yet been reaped, so a
// signal handler never sees the id of a process that is gone.
int wait_foreground(pid_t pid) {
    siginfo_t info;
    // WNOWAIT leaves the child unreaped, so its id cannot be reused while it is still published.
    // Errors other than EINTR fall through to waitpid, which reports them.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    pid_t published = pid;
    // Clears the slot only if it still holds this child, so a newer published child is never
    // cleared by mistake.
    g_foreground_child.compare_exchange_strong(published, 0);
    return wait_status(pid);
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("cannot wait for a child: ") + strerror(errno));
    }
    // A death by signal is encoded as the negative signal number, and a normal exit as its exit
    // status. For example, a child killed by SIGTERM gives -15.
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Splits the bytes arriving on one descriptor into lines.
struct LineSplitter {
    // Holds the bytes after the last newline seen, which carry over into the next feed.
    std::string pending;
    template <typename Sink>
    void feed(const char* data, std::size_t n, Sink&& sink) {
        pending.append(data, n);
        std::size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            // Lines reach the sink with their '\n' still attached. For example, feeding "a\nb"
            // emits "a\n" and keeps "b" until the next feed or until finish.
            sink(pending.substr(start, nl - start + 1));
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    template <typename Sink>
    void finish(Sink&& sink) {
        if (!pending.empty()) sink(pending);
        pending.clear();
    }
};

std::string without_line_end(std::string line) {
    // Removes '\n' and then '\r', so both LF and CRLF line ends are stripped.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Reads every descriptor until all are closed, handing each chunk to its sink.
struct Stream {
    int fd;
    std::function<void(const char*, std::size_t)> sink;
};
// Polls with no timeout and reads up to 64 KiB from each ready descriptor. A read of 0 or an error
// other than EINTR marks that stream closed by setting its fd to -1, which poll then ignores. A
// poll error other than EINTR stops pumping. The descriptors themselves are left open.
void pump(std::vector<Stream> streams) {
    std::vector<pollfd> fds;
    for (const auto& s : streams) fds.push_back({s.fd, POLLIN, 0});
    char buf[65536];
    std::size_t open_count = fds.size();
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            auto& p = fds[i];
            // POLLHUP and POLLERR also trigger a read, so a closed pipe is seen through its
            // end-of-file read.
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(p.fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                p.fd = -1;
                --open_count;
                continue;
            }
            streams[i].sink(buf, static_cast<std::size_t>(n));
        }
    }
}

// Starts the program with its standard error (and, when `out_write` is open, its standard output)
// on the write ends, which are closed in the parent afterwards.
pid_t spawn_with_pipes(const std::vector<std::string>& argv, const std::string& cmd_text, Fd& err_write, Fd& out_write,
                       const std::vector<std::string>& partial_outputs = {}) {
    // out_write holding -1 leaves standard output inherited. The id is published before anything
    // else can block.
    const pid_t pid = start_tied(argv, cmd_text, out_write.get(), err_write.get(), false, partial_outputs);
    g_foreground_child.store(pid);
    // Closing the parent's copies of the write ends is required. Without it, the read ends would
    // never report end of file and pump would never return.
    err_write.reset();
    out_write.reset();
    return pid;
}

// Logs each line of standard error at info level as it arrives, and collects standard output only
// when out_return is set. pump returns only when every holder of the write ends has closed them,
// so a descendant that keeps them open extends the run. A non-zero return code is thrown as
// CalledProcessError.
std::vector<std::string> run_foreground(const std::vector<std::string>& argv, const std::string& cmd_text,
                                        const RunOptions& options) {
    log::debug("Running: " + cmd_text);
    Fd err_read, err_write, out_read, out_write;
    make_pipe(err_read, err_write);
    if (options.out_return) make_pipe(out_read, out_write);
    const pid_t pid = spawn_with_pipes(argv, cmd_text, err_write, out_write, options.partial_outputs);

    std::vector<std::string> out_lines;
    LineSplitter err_lines, out_split;
    auto log_err = [](const std::string& line) { log::info(without_line_end(line)); };
    auto keep_out = [&](const std::string& line) {
        out_lines.push_back(options.keep_line_ends ? line : without_line_end(line));
    };
    std::vector<Stream> streams{{err_read.get(), [&](const char* d, std::size_t n) { err_lines.feed(d, n, log_err); }}};
    if (options.out_return)
        streams.push_back({out_read.get(), [&](const char* d, std::size_t n) { out_split.feed(d, n, keep_out); }});
    pump(std::move(streams));
    // Flushes a last line that has no newline, after both streams have closed and before the child
    // is reaped.
    err_lines.finish(log_err);
    out_split.finish(keep_out);
    const int returncode = wait_foreground(pid);
    if (returncode != 0) throw CalledProcessError(returncode, cmd_text);
    return out_lines;
}

BackgroundProcess run_background(const std::vector<std::string>& argv, const std::string& cmd_text, bool new_session) {
    log::debug("Starting in the background: " + cmd_text);
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR is treated as unset.
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/stderr.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Fd err_file(mkostemp(name.data(), O_CLOEXEC));
    if (err_file.get() < 0)
        throw std::runtime_error("cannot create a file for the standard error of " + cmd_text + ": " + strerror(errno));
    ::unlink(name.data());
    // Standard output is inherited (-1), and standard error goes to the file. The descriptor
    // passes to the BackgroundProcess, which then owns it.
    const pid_t pid = start_tied(argv, cmd_text, -1, err_file.get(), new_session);
    return BackgroundProcess(pid, cmd_text, err_file.release());
}

}  // namespace

// Builds the message from the command, the description of the status and any output. For example,
// exit status 1 gives "Command 'false' returned non-zero exit status 1.".
CalledProcessError::CalledProcessError(int returncode, std::string cmd, std::string output)
    : std::runtime_error("Command '" + cmd + "' " + describe_status(returncode) + "." +
                         (output.empty() ? "" : " " + output)),
      returncode_(returncode),
      cmd_(std::move(cmd)),
      output_(std::move(output)) {}

CommandStartError::CommandStartError(std::string cmd, int error_number)
    : std::runtime_error("Command '" + cmd + "' could not be started: " + strerror(error_number)),
      cmd_(std::move(cmd)),
      error_number_(error_number) {}

// Leaves a word unquoted only when every byte is an ASCII letter or digit or one of @%+=:,./_-.
// The <0x80 test keeps locale-specific letters out. For example, "a b" becomes "'a b'", and an
// empty word becomes "''".
std::string shell_quote(const std::string& word) {
    if (word.empty()) return "''";
    bool plain = true;
    for (char c : word) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) &&
            std::strchr("@%+=:,./_-", c) == nullptr) {
            plain = false;
            break;
        }
    }
    return plain ? word : single_quote(word);
}

// Wraps the word in single quotes, and writes each single quote inside it as '"'"', which closes
// the quote, adds a double-quoted quote and reopens. For example, it's becomes 'it'"'"'s'.
std::string single_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    return out + "'";
}

// The joined text serves as the command text in log lines and error messages.
std::string join_quoted(const std::vector<std::string>& argv) {
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? " " : "") + shell_quote(argv[i]);
    return out;
}

// Runs the program directly, with no shell in between.
std::vector<std::string> shell_command_log_stderr(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("shell_command_log_stderr: empty argument list");
    return run_foreground(argv, join_quoted(argv), options);
}

// Runs the text through bash -c, so shell syntax such as pipes and redirections applies.
std::vector<std::string> shell_command_log_stderr(const std::string& shell_text, const RunOptions& options) {
    return run_foreground(bash_argv(shell_text), shell_text, options);
}

// Collects standard output and standard error as raw, unsplit text. A non-zero status is returned
// in returncode and is not thrown.
CapturedRun run_captured(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("run_captured: empty argument list");
    const std::string cmd_text = join_quoted(argv);
    log::debug("Running: " + cmd_text);
    Fd err_read, err_write, out_read, out_write;
    make_pipe(err_read, err_write);
    make_pipe(out_read, out_write);
    const pid_t pid = spawn_with_pipes(argv, cmd_text, err_write, out_write);
    CapturedRun run;
    pump({{out_read.get(), [&](const char* d, std::size_t n) { run.out.append(d, n); }},
          {err_read.get(), [&](const char* d, std::size_t n) { run.err.append(d, n); }}});
    run.returncode = wait_foreground(pid);
    return run;
}

std::vector<std::string> split_shell_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (++i == text.size()) throw std::invalid_argument("trailing backslash in: " + text);
            // Outside quotes, a backslash followed by a newline continues the line and adds
            // nothing.
            if (text[i] != '\n') word += text[i];
        } else if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) throw std::invalid_argument("unterminated single quote in: " + text);
            word.append(text, i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == text.size()) throw std::invalid_argument("unterminated double quote in: " + text);
                if (text[i] == '"') break;
                if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\\\"$`\n", text[i + 1])) ++i;
                word += text[i];
            }
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Reads the lock-free atomic, so it can be called from a signal handler.
pid_t foreground_child() { return g_foreground_child.load(); }

BackgroundProcess start_background(const std::string& shell_text, bool new_session) {
    return run_background(bash_argv(shell_text), shell_text, new_session);
}

BackgroundProcess start_background(const std::vector<std::string>& argv, bool new_session) {
    if (argv.empty()) throw std::invalid_argument("start_background: empty argument list");
    return run_background(argv, join_quoted(argv), new_session);
}

BackgroundProcess::BackgroundProcess(pid_t pid, std::string args, int stderr_fd)
    : pid_(pid), args_(std::move(args)), stderr_fd_(stderr_fd) {}

// The source is left with no child and no descriptor, so its destructor does nothing. Its return
// code is copied over.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(other.pid_), args_(std::move(other.args_)), stderr_fd_(other.stderr_fd_), returncode_(other.returncode_) {
    other.pid_ = -1;
    other.stderr_fd_ = -1;
}

// The child this handle already holds is terminated and reaped through release before the other
// one is taken over.
BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = other.pid_;
        args_ = std::move(other.args_);
        stderr_fd_ = other.stderr_fd_;
        returncode_ = other.returncode_;
        other.pid_ = -1;
        other.stderr_fd_ = -1;
    }
    return *this;
}

BackgroundProcess::~BackgroundProcess() { release(); }

void BackgroundProcess::release() {
    if (pid_ > 0 && !returncode_) {
        // A child that ignores SIGTERM is killed after a grace period instead of being waited for forever.
        send_signal(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!poll() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // After a successful poll, returncode_ is set and send_signal does nothing. Otherwise the
        // group is killed outright.
        send_signal(SIGKILL);
        // release runs from the destructor, so errors while waiting are swallowed.
        try {
            wait();
        } catch (...) {
        }
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    pid_ = -1;
    stderr_fd_ = -1;
}

// Checks without blocking. The result stays empty while the child runs, and once the child is
// reaped, its return code is kept and returned on later calls.
std::optional<int> BackgroundProcess::poll() {
    if (returncode_ || pid_ <= 0) return returncode_;
    int status = 0;
    pid_t r;
    do {
        // WNOHANG returns 0 while the child is still running, and r stays different from pid_ in
        // that case.
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) returncode_ = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    return returncode_;
}

int BackgroundProcess::wait() {
    // A handle without a child (moved from) must not wait for any child of the process.
    if (!returncode_ && pid_ <= 0) throw std::logic_error("wait() on a handle without a child process");
    if (!returncode_) {
        returncode_ = wait_status(pid_);
        // A group killed whole by SIGKILL lost its keeper, which would have reaped the rest: they are reaped by init
        // instead, given a moment here so that nothing of the group is left once this returns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (*returncode_ == -SIGKILL && ::kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *returncode_;
}

// Reads everything written to standard error so far, and can be called while the child still runs.
std::string BackgroundProcess::stderr_text() const {
    std::string text;
    if (stderr_fd_ < 0) return text;
    char buf[65536];
    off_t offset = 0;
    ssize_t n;
    // pread from offset 0 does not move the file offset, which is shared with the child's own
    // descriptor, so the child's later writes still append in place and repeated calls return the
    // whole text.
    while ((n = ::pread(stderr_fd_, buf, sizeof(buf), offset)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

std::vector<std::string> BackgroundProcess::stderr_lines() const {
    std::vector<std::string> lines;
    // getline removes '\n' but keeps any '\r'.
    std::istringstream in(stderr_text());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void BackgroundProcess::send_signal(int signal) {
    // Does nothing once the child has been reaped, so a reused process id is never signalled.
    if (pid_ <= 0 || returncode_) return;
    ::killpg(pid_, signal);
}

// Returns the last n lines of a file, each ending in '\n'. When n is 0 or less, the result is
// empty. If the file cannot be opened, an explanatory text is returned instead of an exception.
std::string tail(int n, const std::string& path) {
    // The "e" mode flag opens the file close-on-exec on glibc.
    std::FILE* in = std::fopen(path.c_str(), "rbe");
    if (!in) return "(could not read " + path + ": " + strerror(errno) + ")";
    std::deque<std::string> lines;
    auto keep = [&](std::string line) {
        // LineSplitter never emits an empty line, so back() is always valid here.
        if (line.back() == '\n') line.pop_back();
        lines.push_back(std::move(line));
        // The deque holds at most n lines, and the oldest line is dropped as each new one arrives.
        if (static_cast<int>(lines.size()) > n) lines.pop_front();
    };
    LineSplitter splitter;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof(buf), in)) > 0) splitter.feed(buf, got, keep);
    std::fclose(in);
    splitter.finish(keep);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace support::shell
