#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// Child processes that end with this process, whatever ends it (SIGKILL included): each child asks
// the kernel for SIGKILL when its parent dies. The kernel sends that signal when the THREAD that
// forked the child ends, not the process, so every child is forked on one thread that lives as long
// as the process: a child started from a short-lived thread outlives that thread, never the process.
namespace tied_child {

// Forks on the long-lived thread (in a process forked without exec, which starts no thread, on the
// calling thread), with every signal blocked; the child runs `inChild`, which must end
// in exec or _exit and make only calls that are safe in a forked child of a threaded process (it sets
// its parent-death signal itself, see `tieToParent`). Returns the pid, or -1 with errno set.
pid_t fork(const std::function<void()>& inChild);

// In a child made by `fork`: asks for `signal` when the parent dies; false when the parent is gone
// already (the child then has to end).
bool tieToParent(pid_t parent, int signal);

// A program to start.
struct Program {
    std::string path;             // found on the search path when it holds no '/'
    char* const* argv = nullptr;  // null-terminated; argv[0] as the program sees it
    char* const* envp = nullptr;  // null-terminated; null: this process's environment
    int stdinFd = -1;             // descriptors for the standard streams; -1: inherited
    int stdoutFd = -1;
    int stderrFd = -1;
    bool newProcessGroup = false;  // the child leads a process group of its own
    bool newSession = false;       // the child leads a session (and process group) of its own
};

// Starts the program, which is killed when this process dies, with no signal blocked and SIGINT,
// SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ at their default action. Returns the pid, or the negative
// error number when it could not be started (no such program, not executable, no resources): the
// child has then been reaped.
pid_t start(const Program& program);

}  // namespace tied_child
