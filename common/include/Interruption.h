#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// What a run interrupted by SIGINT, SIGTERM or SIGHUP must undo before it dies: its child process
// group is ended, a last action runs (releasing a shared genome, ending a child of its own), its
// pipes, temporary files and scratch folders are removed, and the process then dies by the signal
// it received.
namespace interruption {

// SIGINT, SIGTERM and SIGHUP held back from the calling thread while this object lives.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t _before;
};

// Blocks the stop signals in the calling thread, and so in every thread it starts later, and starts
// the thread that waits for them. Call it before any other thread is started.
void handleStopSignals(const std::string& programName);

// A file or folder removed when the run is interrupted, until `keep` is called for it.
void removeOnInterrupt(const std::string& path);
void keep(const std::string& path);

// For a program that handles the stop signals with a signal handler of its own instead of
// `handleStopSignals`: removes every file and folder (with what it holds) given to
// `removeOnInterrupt` and not kept since. Makes only calls that are safe in a signal handler, on
// storage kept for it; holds at most a few hundred paths shorter than PATH_MAX. Waits first (a few
// seconds at most) for the threads making a path through `createRegistered`; from then on none makes one
// (`createRegistered` waits for the end of the process).
void removeRegisteredInSignalHandler();

// Runs `create`, which makes a file or folder already given to `removeOnInterrupt` (or known to the
// program's own signal handler, which calls `removeRegisteredInSignalHandler` before removing it), so
// that the clean-up of a stop signal comes either before it (and the path is never made) or after it
// (and the path is removed): a thread creating outputs while another is stopping the run leaves
// nothing. This holds for the clean-up of `handleStopSignals` and for a signal handler alike;
// `create` should be short (opening a file, or renaming a run's outputs onto their final names, which
// then come wholly before or after the clean-up), since a stop waits for it.
void createRegistered(const std::function<void()>& create);

// Runs `work` as `createRegistered` runs `create`, so that the clean-up of a stop signal comes either before it
// (and it never runs) or after it has ended: renaming a run's outputs onto their names ends whole, and a stop
// never finds half of them renamed. Under `handleStopSignals`, once a stop signal has been taken (before `work`
// or during it, its failure included) the calling thread waits for the clean-up to end the process by that
// signal; `work` does not start after it. `work` should be short, since a stop waits for it, and must not
// register or keep paths.
void runUninterrupted(const std::function<void()>& work);

// The process group ended with SIGKILL when the run is interrupted; 0 for none.
void setChildGroup(pid_t group);

// Runs `start`, which starts a child as the leader of a process group of its own and returns its
// pid (or a negative value when nothing was started), and from then on ends that group with the
// others when the run is interrupted, until `forgetChildGroup`. No stop signal can come between the
// start and the registration. Returns what `start` returned.
pid_t startChildGroup(const std::function<pid_t()>& start);
// Call once the group's leader has ended, before it is reaped (so that its pid cannot be reused).
void forgetChildGroup(pid_t group);

// Run after the children are gone when the run is interrupted, before the registered paths are
// removed (an action that ends a child waits until it has ended); empty for none.
void setLastAction(std::function<void()> action);

// Files and folders of a run that must not outlive it unless it completes: removed when the run
// is interrupted, and when this object is destroyed before `complete` was called.
class PartialOutputs {
public:
    PartialOutputs() = default;
    PartialOutputs(const PartialOutputs&) = delete;
    PartialOutputs& operator=(const PartialOutputs&) = delete;
    ~PartialOutputs();

    void add(const std::string& path);
    // Runs `create`, which makes a file or folder under a name known only once it is made (a unique temporary) and
    // returns that name, and adds it, with no moment between the two at which a stop's clean-up could miss it.
    void addCreated(const std::function<std::string()>& create);
    void complete() { _complete = true; }

private:
    std::vector<std::string> _paths;
    bool _complete = false;
};

}  // namespace interruption
