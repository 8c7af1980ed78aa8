#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Child processes that end with this process, whatever ends it (SIGKILL included), with everything they start.
// A child asks the kernel for a signal when its parent dies. The kernel sends that signal when the THREAD that
// forked the child ends, not the process, so every child is forked on one thread that lives as long as the
// process: a child started from a short-lived thread outlives that thread, never the process.
//
// The signal reaches only the direct child, not what that child starts (a shell script's commands, a dispatcher
// that runs the real program as its child): so a program is started under a keeper, a small forked copy of this
// process that leads a process group of its own in which the program and everything it starts run.
namespace tied_child {

// In a forked child: asks for `signal` when the parent dies; false when the parent is gone already (the
// child then has to end).
bool tieToParent(pid_t parent, int signal);

// A program to start.
struct Program {
    std::string path;             // found on the search path when it holds no '/'
    char* const* argv = nullptr;  // null-terminated; argv[0] as the program sees it
    char* const* envp = nullptr;  // null-terminated; null: this process's environment
    int stdinFd = -1;             // descriptors for the standard streams; -1: inherited
    int stdoutFd = -1;
    int stderrFd = -1;
    bool newSession = false;                  // the group is a session of its own too
    std::vector<std::string> partialOutputs;  // files removed when the program is stopped or this process dies
};

// Starts the program under a keeper, with no signal blocked and SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ at
// their default action. Returns the keeper's pid, which is also the id of the program's process group, or the
// negative error number when it could not be started (no such program, not executable, no resources): the
// keeper has then been reaped. The keeper
//  - ends like the program: with its exit status, or by the signal that killed it; whatever the program left
//    running in its group is killed then;
//  - passes a stop signal (SIGINT, SIGTERM, SIGHUP) sent to it on to the group, kills what is left of the group
//    10 seconds later (3 once the program has ended), removes the partial outputs and dies by that signal;
//  - kills the group at once when this process dies, whatever kills it, and removes the partial outputs.
// A signal sent to the group reaches the program, what it started and the keeper; SIGKILL is sent to the group
// (kill(-pid, SIGKILL)), never to the keeper alone, which would leave what the program started running.
pid_t start(const Program& program);

// For a process that leads a process group of its own and ends it whole when it is stopped and when its parent
// dies (a worker forked without exec): the programs it starts from now on run in its group, each tied directly to
// this process, with no keeper of their own.
void startChildrenInThisGroup();

}  // namespace tied_child
