#include "TiedChild.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "FolderEntry.h"

extern char** environ;

namespace tied_child {
namespace {

// The thread that forks every child. It never ends and blocks every signal, so that no stop signal
// meant for the process is taken by it.
class ForkingThread {
public:
    void start() {
        std::thread([this] { serve(); }).detach();
    }

    pid_t fork(const std::function<void()>& inChild) {
        std::lock_guard<std::mutex> one(_callers);
        std::unique_lock<std::mutex> lock(_mutex);
        _request = &inChild;
        _answered = false;
        _ready.notify_all();
        _ready.wait(lock, [this] { return _answered; });
        errno = _error;
        return _pid;
    }

private:
    void serve() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _ready.wait(lock, [this] { return _request != nullptr; });
            const pid_t pid = ::fork();
            if (pid == 0) {
                (*_request)();
                ::_exit(127);
            }
            _pid = pid;
            _error = errno;
            _request = nullptr;
            _answered = true;
            _ready.notify_all();
        }
    }

    std::mutex _callers;
    std::mutex _mutex;
    std::condition_variable _ready;
    const std::function<void()>* _request = nullptr;
    bool _answered = false;
    pid_t _pid = -1;
    int _error = 0;
};

// The forking thread of this process, started on first use.
std::atomic<ForkingThread*> gForkingThread{nullptr};
// Set in a process forked without exec (a worker, a genome loader): it starts no thread (a thread made
// after a fork of a threaded process may wait for ever for a lock held at the fork) and forks on the
// calling thread, to which its children are then tied.
std::atomic<bool> gForkedWithoutExec{false};

void forgetForkingThread() {
    gForkingThread.store(nullptr);
    gForkedWithoutExec.store(true);
}
const int gForkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetForkingThread);
// Set in a process that leads a process group of its own and ends it whole (startChildrenInThisGroup).
std::atomic<bool> gChildrenInThisGroup{false};

ForkingThread& forkingThread() {
    ForkingThread* current = gForkingThread.load();
    if (current != nullptr) return *current;
    auto* created = new ForkingThread();  // outlives every other thread; never destroyed
    if (gForkingThread.compare_exchange_strong(current, created)) {
        created->start();
        return *created;
    }
    delete created;  // another thread's came first
    return *current;
}

// Forks on the calling thread with every signal blocked, so that no handler of this process runs in the child.
pid_t forkHere(const std::function<void()>& inChild) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        inChild();
        ::_exit(127);
    }
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return pid;
}

// The file that execvp would run for `program`: the program itself when it holds '/', else the first
// executable file of that name in a folder of PATH (or the first such file at all, which then fails
// as not executable); empty when there is none.
std::string programPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    std::string notExecutable;
    while (true) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
        struct stat file {};
        if (::stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            if (notExecutable.empty()) notExecutable = candidate;
        }
        if (colon == std::string_view::npos) return notExecutable;
        folders.remove_prefix(colon + 1);
    }
}

// In the child: makes `fd` (when not -1) the descriptor `target`, open across exec.
bool redirect(int fd, int target) {
    if (fd < 0) return true;
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// In the child: reports the error number through the pipe and ends.
[[noreturn]] void failInChild(int reportFd) {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(reportFd, &error, sizeof(error));
    ::_exit(127);
}

// What a forked child needs to run the program, prepared before the fork.
struct Launch {
    const Program& program;
    std::string path;
    char* const* envp;
    int reportFd;
};

// In the child: /dev/null as standard input, so that a program that reads it never waits for a terminal (nor takes
// what a person types for the shell).
bool readNothing() {
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing < 0) return false;
    if (nothing == STDIN_FILENO) return true;
    const bool moved = ::dup2(nothing, STDIN_FILENO) == STDIN_FILENO;
    ::close(nothing);
    return moved;
}

// In the child: runs the program, tied to `parent` (which it dies with), with its streams in place, the stop
// signals at their default action, the terminal's stop signals ignored and no signal blocked. Reports a failure
// through the pipe.
[[noreturn]] void execProgram(const Launch& launch, pid_t parent) {
    if (!tieToParent(parent, SIGKILL)) ::_exit(127);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGCHLD}) ::sigaction(signal, &action, nullptr);
    // The program runs in a background group of the terminal: ignored, these let its writes and terminal settings
    // through and make a read from the terminal fail instead of stopping it.
    action.sa_handler = SIG_IGN;
    for (int signal : {SIGTTOU, SIGTTIN}) ::sigaction(signal, &action, nullptr);
    const Program& program = launch.program;
    if (!redirect(program.stdinFd, STDIN_FILENO) || !redirect(program.stdoutFd, STDOUT_FILENO) ||
        !redirect(program.stderrFd, STDERR_FILENO) || (program.stdinFd < 0 && !readNothing()))
        failInChild(launch.reportFd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(launch.path.c_str(), program.argv, launch.envp);
    failInChild(launch.reportFd);
}

// ----- the keeper -----
//
// The keeper is a forked copy of this process between it and the program: it leads the process group that the
// program and everything the program starts run in, and never returns to this process's code (between fork and
// its end it makes only calls that are safe in a forked child of a threaded process).

// How long a stopped program is given before what is left of its group is killed: long enough for a program that
// ends what it started itself, each under a keeper of its own, and removes its files. Once the program has ended,
// what it left is given the shorter grace.
constexpr int PROGRAM_GRACE_SECONDS = 10;
constexpr int KEEPER_GRACE_SECONDS = 3;

double secondsNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

[[noreturn]] void dieBy(int signal) {
    ::prctl(PR_SET_DUMPABLE, 0);  // a program that dumped core leaves no second core file of its keeper
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(signal, &defaults, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

[[noreturn]] void exitLike(int status) {
    if (WIFSIGNALED(status)) dieBy(WTERMSIG(status));
    ::_exit(WEXITSTATUS(status));
}

// Sends SIGKILL to every process of the keeper's group but the keeper itself (which leads the group, so the
// group's id is its pid). False when the processes cannot be listed: the caller then kills the group whole.
bool killOthersInGroup() {
    const pid_t self = ::getpid();
    const int processes = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (processes < 0) return false;
    alignas(8) char entries[4096];
    long got;
    while ((got = ::syscall(SYS_getdents64, processes, entries, sizeof(entries))) > 0) {
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const FolderEntry*>(entries + offset);
            offset += entry->length;
            pid_t pid = 0;
            const char* digit = entry->name;
            for (; *digit >= '0' && *digit <= '9'; ++digit) pid = pid * 10 + (*digit - '0');
            if (*digit == '\0' && pid > 0 && pid != self && ::getpgid(pid) == self) ::kill(pid, SIGKILL);
        }
    }
    ::close(processes);
    return true;
}

void removePartialOutputs(const Program& program) {
    for (const std::string& path : program.partialOutputs) ::unlink(path.c_str());
}

// Ends the group whole: the keeper's own death is then the group's.
[[noreturn]] void killGroupAndSelf(const Program& program) {
    removePartialOutputs(program);
    ::kill(0, SIGKILL);
    ::_exit(128 + SIGKILL);
}

// What the keeper learns of the processes it waits for: the program and the orphans of its tree, which come to the
// keeper (a subreaper).
struct Kept {
    pid_t child = 0;
    int childStatus = 0;
    bool childDone = false;
    // A process that the terminal stopped (SIGTTIN, SIGTTOU): it runs in a background group that no shell resumes.
    pid_t stoppedByTerminal = 0;
    int terminalSignal = 0;
};

// Reaps every descendant that has ended and notes one that the terminal has stopped; true once none is left.
bool reapEnded(Kept& kept) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, WNOHANG | WUNTRACED);
        if (done > 0 && WIFSTOPPED(status)) {
            if (WSTOPSIG(status) == SIGTTIN || WSTOPSIG(status) == SIGTTOU) {
                kept.stoppedByTerminal = done;
                kept.terminalSignal = WSTOPSIG(status);
            }
        } else if (done == kept.child) {
            kept.childStatus = status;
            kept.childDone = true;
        } else if (done == 0) {
            return false;
        } else if (done < 0 && errno != EINTR) {
            return true;  // ECHILD: nothing left
        }
    }
}

// Kills what is left of the keeper's group and waits (at most a grace period) until its descendants are gone. The
// group is listed again each round: a process forked while it was listed can take a pid below those listed
// already (pids wrap around), and would otherwise run on.
void awaitKilled(const Program& program, Kept& kept) {
    const double giveUpAt = secondsNow() + KEEPER_GRACE_SECONDS;
    for (;;) {
        if (!killOthersInGroup()) killGroupAndSelf(program);
        if (reapEnded(kept) || secondsNow() >= giveUpAt) return;
        const struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Text built without allocating (the keeper is a forked copy of a threaded process), always NUL-terminated.
class Message {
public:
    Message& operator<<(std::string_view text) {
        const std::size_t room = sizeof(_text) - 1 - _length;
        const std::size_t taken = text.size() < room ? text.size() : room;
        std::memcpy(_text + _length, text.data(), taken);
        _length += taken;
        _text[_length] = '\0';
        return *this;
    }
    Message& operator<<(long number) {
        char digits[24];
        std::size_t count = 0;
        do {
            digits[sizeof(digits) - ++count] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0 && count < sizeof(digits));
        return *this << std::string_view(digits + sizeof(digits) - count, count);
    }
    const char* text() const { return _text; }
    std::size_t length() const { return _length; }

private:
    char _text[1024] = {};
    std::size_t _length = 0;
};

// Says on the standard error of the stopped process (reopened, so that the keeper holds none of the program's
// streams) why it is ended.
void tellStoppedByTerminal(const Program& program, const Kept& kept) {
    Message where;
    where << "/proc/" << static_cast<long>(kept.stoppedByTerminal) << "/fd/2";
    const int fd = ::open(where.text(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    Message message;
    message << program.path << ": stopped by the terminal ("
            << (kept.terminalSignal == SIGTTIN ? "SIGTTIN: it read from the terminal"
                                               : "SIGTTOU: it wrote to the terminal or changed its settings")
            << " in the background)";
    if (kept.stoppedByTerminal != kept.child) message << " in its process " << static_cast<long>(kept.stoppedByTerminal);
    message << "; ended, with everything it started\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, message.text(), message.length());
    ::close(fd);
}

// Ends the group of a program that the terminal stopped, since nothing would resume it, and ends with the status
// a shell gives a job stopped by that signal.
[[noreturn]] void endStoppedByTerminal(const Program& program, Kept& kept) {
    tellStoppedByTerminal(program, kept);
    ::kill(kept.stoppedByTerminal, SIGKILL);  // one that left the group too
    awaitKilled(program, kept);
    removePartialOutputs(program);
    ::_exit(128 + kept.terminalSignal);
}

// Whether a stop signal came to the keeper alone, from outside: the starter and the processes of the group send a
// stop to the whole group (which the program has then received already), the kernel only to whole groups.
bool sentToKeeperAlone(const siginfo_t& info, pid_t parent, pid_t keeper) {
    const bool fromAProcess = info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
    return fromAProcess && info.si_pid != parent && ::getpgid(info.si_pid) != keeper;
}

[[noreturn]] void keep(const Launch& launch, pid_t parent) {
    const Program& program = launch.program;
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);  // no handler of this process runs here: signals are waited for
    if (program.newSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0) failInChild(launch.reportFd);
    // A starter that died before the keeper could watch it: nothing is started.
    if (!tieToParent(parent, SIGTERM)) ::_exit(127);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    // Ignored, it would let the children be reaped unseen; a child that stops sends it too (no SA_NOCLDSTOP).
    ::sigaction(SIGCHLD, &defaults, nullptr);
    const pid_t keeper = ::getpid();
    Kept kept;
    kept.child = ::fork();
    if (kept.child < 0) failInChild(launch.reportFd);
    // The program inherits the descriptors open without close-on-exec (a shell's "<(...)" named as /dev/fd/N), as
    // a program started by this process itself would.
    if (kept.child == 0) execProgram(launch, keeper);
    // The keeper holds none of this process's descriptors: a pipe to the program sees its end when the program's
    // tree has closed it.
    ::close_range(3, ~0U, 0);
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(nothing, fd);
    if (nothing > STDERR_FILENO) ::close(nothing);

    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, signal);
    int stop = 0;
    double killAt = 0;
    double giveUpAt = 0;  // a descendant that left the group cannot be reached: the keeper ends without it
    for (;;) {
        const bool allGone = reapEnded(kept);
        if (stop != 0 && kept.childDone && killAt > secondsNow() + KEEPER_GRACE_SECONDS) {
            killAt = secondsNow() + KEEPER_GRACE_SECONDS;
            giveUpAt = killAt + KEEPER_GRACE_SECONDS;
        }
        if (::getppid() != parent) {
            // The starter died (whatever killed it): the group ends at once, and what it wrote can no longer be
            // published.
            awaitKilled(program, kept);
            removePartialOutputs(program);
            dieBy(SIGKILL);
        }
        if (kept.stoppedByTerminal != 0) endStoppedByTerminal(program, kept);
        if (stop == 0 && kept.childDone) {
            // Whatever the program left running in its group ends with it.
            awaitKilled(program, kept);
            exitLike(kept.childStatus);
        }
        if (stop != 0 && (allGone || secondsNow() >= giveUpAt)) {
            // The caller learns how the program ended: a program that ends well on a stop ends its keeper so too.
            removePartialOutputs(program);
            if (kept.childDone) exitLike(kept.childStatus);
            dieBy(stop);
        }
        if (stop != 0 && killAt > 0 && secondsNow() >= killAt) {
            // Each round until the group is gone (see awaitKilled).
            if (!killOthersInGroup()) killGroupAndSelf(program);
        }
        const struct timespec tick = {0, 50 * 1000 * 1000};
        siginfo_t info;
        const int got = stop == 0 ? ::sigwaitinfo(&watched, &info) : ::sigtimedwait(&watched, &info, &tick);
        if ((got == SIGINT || got == SIGTERM || got == SIGHUP) && stop == 0 && ::getppid() == parent) {
            stop = got;
            // The keeper too receives what is sent to the group, and passes on only what came to it alone.
            if (sentToKeeperAlone(info, parent, keeper)) ::kill(0, got);
            killAt = secondsNow() + PROGRAM_GRACE_SECONDS;
            giveUpAt = killAt + KEEPER_GRACE_SECONDS;
        }
    }
}

// Forks on the long-lived thread (in a process forked without exec, which starts no thread, on the calling thread),
// with every signal blocked; the child runs `inChild`, which must end in exec or _exit and make only calls that are
// safe in a forked child of a threaded process. Returns the pid, or -1 with errno set.
pid_t forkTied(const std::function<void()>& inChild) {
    return gForkedWithoutExec.load() ? forkHere(inChild) : forkingThread().fork(inChild);
}

}  // namespace

bool tieToParent(pid_t parent, int signal) { return ::prctl(PR_SET_PDEATHSIG, signal) == 0 && ::getppid() == parent; }

void startChildrenInThisGroup() { gChildrenInThisGroup.store(true); }

pid_t start(const Program& program) {
    Launch launch{program, programPath(program.path), program.envp != nullptr ? program.envp : environ, -1};
    if (launch.path.empty()) return -ENOENT;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
    launch.reportFd = report[1];
    const pid_t parent = ::getpid();
    const bool keeper = !gChildrenInThisGroup.load();
    const pid_t pid = forkTied([&]() {
        ::close(report[0]);
        if (keeper) keep(launch, parent);
        if (program.newSession && ::setsid() < 0) failInChild(report[1]);
        execProgram(launch, parent);
    });
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return -forkError;
    }
    int childError = 0;
    ssize_t got;
    while ((got = ::read(report[0], &childError, sizeof(childError))) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got <= 0) return pid;  // the pipe closed on exec: the program runs
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -childError;
}

}  // namespace tied_child
