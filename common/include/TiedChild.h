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
    int stdinFd = -1;             // descriptors for the standard streams; -1: /dev/null for standard input,
    int stdoutFd = -1;            // the starter's own standard output and standard error
    int stderrFd = -1;
    bool newSession = false;                  // the group is a session of its own too
    std::vector<std::string> partialOutputs;  // files removed when the program is stopped or this process dies
};

// Starts the program under a keeper, with no signal blocked, SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ at their
// default action, and SIGTTIN and SIGTTOU ignored. Returns the keeper's pid, which is also the id of the program's
// process group, or the negative error number when it could not be started (no such program, not executable, no
// resources): the keeper has then been reaped.
//
// The group is never the terminal's foreground group: with SIGTTOU ignored the program's writes and terminal
// settings go through (`stty tostop` too), with SIGTTIN ignored and /dev/null as its standard input a read never
// stops it. A process of the group that the terminal stops all the same (it set those signals back to their
// default) would wait for ever, since no shell resumes a group it did not start: the keeper says so on that
// process's standard error, ends the group and exits with 128 + the signal, as a shell reports a stopped job.
// Other stops (SIGSTOP, SIGTSTP) come from a person, who resumes them too: the keeper leaves them alone.
//
// The keeper
//  - ends like the program: with its exit status, or by the signal that killed it; whatever the program left
//    running in its group is killed then;
//  - on a stop signal (SIGINT, SIGTERM, SIGHUP) kills what is left of the group 10 seconds later (3 once the
//    program has ended), removes the partial outputs and then ends like the program (exit status 0 for a program
//    that handled the stop and exited 0), or by the stop signal when the program could not be waited for;
//  - passes the stop on to the group only when it came to the keeper alone, from outside (a person's kill of the
//    keeper's pid): one sent by the starter or by a process of the group is taken as sent to the whole group,
//    which the program has received already, and so receives once. So the starter signals the group
//    (kill(-pid, signal)), never the keeper alone;
//  - kills the group at once when this process dies, whatever kills it, and removes the partial outputs.
// SIGKILL too is sent to the group, never to the keeper alone, which would leave what the program started running.
pid_t start(const Program& program);

// For a process that leads a process group of its own and ends it whole when it is stopped and when its parent
// dies (a worker forked without exec): the programs it starts from now on run in its group, each tied directly to
// this process, with no keeper of their own (with the streams and signals that start gives them).
void startChildrenInThisGroup();

}  // namespace tied_child
