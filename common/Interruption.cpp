#include "Interruption.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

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
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);  // held until the process dies: nothing registers anew
    std::fprintf(stderr, "%s: CRITICAL Interrupted by signal %d; ending the children and removing partial outputs\n",
                 shared.programName.c_str(), signal);
    std::set<pid_t> groups = shared.startedGroups;
    groups.insert(shared.childGroup);
    endGroups(groups, shared.startedGroups);
    for (const std::string& path : shared.paths) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    if (shared.lastAction) {
        try {
            shared.lastAction();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: CRITICAL %s\n", shared.programName.c_str(), error.what());
        }
    }
    dieBy(signal);
}

}  // namespace

void handleStopSignals(const std::string& programName) {
    state().programName = programName;
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(waitForStopSignal).detach();
}

void removeOnInterrupt(const std::string& path) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().paths.insert(path);
}

void keep(const std::string& path) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().paths.erase(path);
}

void createRegistered(const std::function<void()>& create) {
    std::lock_guard<std::mutex> lock(state().mutex);
    create();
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
