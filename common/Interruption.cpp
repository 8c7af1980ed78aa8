#include "Interruption.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "FolderEntry.h"

namespace interruption {
namespace {

struct State {
    std::mutex mutex;
    std::set<std::string> paths;
    pid_t childGroup = 0;
    std::set<pid_t> startedGroups;
    std::function<void()> lastAction;
    std::string programName;
};

// The registered paths once more, for a signal handler: fixed storage, a slot becoming visible only
// once its path is complete. Written under the state lock.
struct HandlerSlot {
    std::atomic<bool> used{false};
    char path[PATH_MAX];
};
constexpr std::size_t HANDLER_SLOTS = 256;
std::array<HandlerSlot, HANDLER_SLOTS> gHandlerSlots;

void addHandlerSlot(const std::string& path) {
    if (path.size() >= PATH_MAX) return;
    for (HandlerSlot& slot : gHandlerSlots) {
        if (slot.used.load(std::memory_order_acquire)) {
            if (std::strcmp(slot.path, path.c_str()) == 0) return;
            continue;
        }
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used.store(true, std::memory_order_release);
        return;
    }
}

// A signal handler removing the registered paths and the threads creating them, kept apart: the
// handler waits until no thread is creating one, and a thread that would create one while the handler
// is at work never does (the process is about to die).
std::atomic<bool> gHandlerRemoving{false};
std::atomic<int> gCreating{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used in signal handlers");
constexpr int HANDLER_WAIT_MILLISECONDS = 10000;  // a creation stuck that long is not waited for

// The stop signal taken by the thread of `handleStopSignals`, set before it waits for the state lock; 0 before.
std::atomic<int> gStopSignal{0};

void waitForCreations() {
    gHandlerRemoving.store(true);
    const struct timespec pause = {0, 1000 * 1000};
    for (int waited = 0; gCreating.load() != 0 && waited < HANDLER_WAIT_MILLISECONDS; ++waited)
        nanosleep(&pause, nullptr);
}

void dropHandlerSlot(const std::string& path) {
    for (HandlerSlot& slot : gHandlerSlots)
        if (slot.used.load(std::memory_order_acquire) && std::strcmp(slot.path, path.c_str()) == 0)
            slot.used.store(false, std::memory_order_release);
}

// Removes `name` in the folder `at`, and a folder with what it holds (to a depth of 16), with calls that
// are safe in a signal handler.
void removeTreeAt(int at, const char* name, int depth) {
    if (unlinkat(at, name, 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > 16) return;
    const int folder = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    alignas(8) char entries[4096];
    bool removedAny = true;
    for (int pass = 0; removedAny && pass < 8; ++pass) {  // removing entries while listing may skip some
        removedAny = false;
        lseek(folder, 0, SEEK_SET);
        long got;
        while ((got = syscall(SYS_getdents64, folder, entries, sizeof(entries))) > 0) {
            for (long offset = 0; offset < got;) {
                const auto* entry = reinterpret_cast<const FolderEntry*>(entries + offset);
                offset += entry->length;
                if (std::strcmp(entry->name, ".") == 0 || std::strcmp(entry->name, "..") == 0) continue;
                removeTreeAt(folder, entry->name, depth + 1);
                removedAny = true;
            }
        }
    }
    close(folder);
    unlinkat(at, name, AT_REMOVEDIR);
}

State& state() {
    static State* shared = new State();  // outlives every thread; never destroyed
    return *shared;
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    return set;
}

// Ends the groups with SIGKILL and waits (at most a few seconds) until none of them is left. The
// leaders of `ownChildren` are this process's children: they are reaped here, since the threads
// that would reap them wait for the state lock.
void endGroups(const std::set<pid_t>& groups, const std::set<pid_t>& ownChildren) {
    std::set<pid_t> ending;
    for (pid_t group : groups) {
        if (group > 0 && kill(-group, SIGKILL) == 0) ending.insert(group);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ending.empty() && std::chrono::steady_clock::now() < deadline) {
        for (pid_t leader : ownChildren) waitpid(leader, nullptr, WNOHANG);
        std::erase_if(ending, [](pid_t group) { return kill(-group, 0) != 0; });
        if (!ending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

[[noreturn]] void dieBy(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void waitForStopSignal() {
    const sigset_t set = stopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    gStopSignal.store(signal);
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);  // held until the process dies: nothing registers anew
    std::fprintf(stderr, "%s: CRITICAL Interrupted by signal %d; ending the children and removing partial outputs\n",
                 shared.programName.c_str(), signal);
    std::set<pid_t> groups = shared.startedGroups;
    groups.insert(shared.childGroup);
    endGroups(groups, shared.startedGroups);
    // Before the removal: an action that ends a child of its own leaves nothing writing into what is removed.
    if (shared.lastAction) {
        try {
            shared.lastAction();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: CRITICAL %s\n", shared.programName.c_str(), error.what());
        }
    }
    for (const std::string& path : shared.paths) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    dieBy(signal);
}

// Registers `path` for removal; the caller holds the state lock.
void registerHeld(const std::string& path) {
    state().paths.insert(path);
    addHandlerSlot(path);
}

// The calling thread counted among those creating a registered path while this object lives.
struct Creating {
    Creating() { gCreating.fetch_add(1); }
    ~Creating() { gCreating.fetch_sub(1); }
    Creating(const Creating&) = delete;
    Creating& operator=(const Creating&) = delete;
};

}  // namespace

StopSignalsHeld::StopSignalsHeld() {
    const sigset_t stops = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, &_before);
}

StopSignalsHeld::~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &_before, nullptr); }

void handleStopSignals(const std::string& programName) {
    state().programName = programName;
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(waitForStopSignal).detach();
}

void removeOnInterrupt(const std::string& path) {
    std::lock_guard<std::mutex> lock(state().mutex);
    registerHeld(path);
}

void keep(const std::string& path) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().paths.erase(path);
    dropHandlerSlot(path);
}

void removeRegisteredInSignalHandler() {
    const int savedErrno = errno;
    waitForCreations();
    for (HandlerSlot& slot : gHandlerSlots)
        if (slot.used.load(std::memory_order_acquire)) removeTreeAt(AT_FDCWD, slot.path, 0);
    errno = savedErrno;
}

void createRegistered(const std::function<void()>& create) {
    // A handler run on this thread while it creates would wait for it without end: it runs on another.
    const StopSignalsHeld held;
    std::lock_guard<std::mutex> lock(state().mutex);
    {
        const Creating creating;
        if (!gHandlerRemoving.load()) {
            create();
            return;
        }
    }
    for (;;) pause();  // the handler removing the registered paths ends the process
}

void runUninterrupted(const std::function<void()>& work) {
    std::exception_ptr failure;
    bool stopped = false;
    createRegistered([&] {
        // A stop taken already (its clean-up waiting for the lock) or during the work: the clean-up ends the
        // process once the lock is free.
        stopped = gStopSignal.load() != 0;
        if (stopped) return;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        stopped = gStopSignal.load() != 0;
    });
    // The stop signals stay held back from this thread (as from every thread under `handleStopSignals`).
    if (stopped)
        for (;;) pause();
    if (failure) std::rethrow_exception(failure);
}

void setChildGroup(pid_t group) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().childGroup = group;
}

pid_t startChildGroup(const std::function<pid_t()>& start) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const pid_t group = start();
    if (group > 0) state().startedGroups.insert(group);
    return group;
}

void forgetChildGroup(pid_t group) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().startedGroups.erase(group);
}

void setLastAction(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().lastAction = std::move(action);
}

void PartialOutputs::add(const std::string& path) {
    removeOnInterrupt(path);
    _paths.push_back(path);
}

void PartialOutputs::addCreated(const std::function<std::string()>& create) {
    std::string made;
    // The state lock is held across both: the clean-up of a stop comes before the making or after the registration.
    createRegistered([&] {
        made = create();
        registerHeld(made);
    });
    _paths.push_back(made);
}

PartialOutputs::~PartialOutputs() {
    for (const std::string& path : _paths) {
        if (!_complete) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        keep(path);
    }
}

}  // namespace interruption
