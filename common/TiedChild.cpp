#include "TiedChild.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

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

}  // namespace

pid_t fork(const std::function<void()>& inChild) {
    return gForkedWithoutExec.load() ? forkHere(inChild) : forkingThread().fork(inChild);
}

bool tieToParent(pid_t parent, int signal) { return ::prctl(PR_SET_PDEATHSIG, signal) == 0 && ::getppid() == parent; }

pid_t start(const Program& program) {
    const std::string path = programPath(program.path);
    if (path.empty()) return -ENOENT;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
    const pid_t parent = ::getpid();
    char* const* envp = program.envp != nullptr ? program.envp : environ;
    const pid_t pid = tied_child::fork([&]() {
        ::close(report[0]);
        if (program.newSession ? ::setsid() < 0 : program.newProcessGroup && ::setpgid(0, 0) != 0)
            failInChild(report[1]);
        if (!tieToParent(parent, SIGKILL)) ::_exit(127);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::sigaction(signal, &defaults, nullptr);
        if (!redirect(program.stdinFd, STDIN_FILENO) || !redirect(program.stdoutFd, STDOUT_FILENO) ||
            !redirect(program.stderrFd, STDERR_FILENO))
            failInChild(report[1]);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), program.argv, envp);
        failInChild(report[1]);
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
