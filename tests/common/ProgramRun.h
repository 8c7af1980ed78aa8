#pragma once

// Runs a built program the way a caller of it would and captures what it printed; shared by the
// suites that test whole programs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "ScratchDirectory.h"

extern char** environ;

struct ProgramRun {
    int status = -1;  // the exit status; -1 when the program could not start or died by a signal
    std::string out;
    std::string err;
};

// Runs `argv` (its first word looked up on the search path) with standard output and standard
// error written to the given files, and reads them back; standard output only when it went to a
// regular file (not, for example, to /dev/null or /dev/full).
inline ProgramRun runProgramCapturing(const std::vector<std::string>& argv, const std::filesystem::path& outPath,
                                      const std::filesystem::path& errPath) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProgramRun run;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (std::filesystem::is_regular_file(outPath)) run.out = readWholeFile(outPath);
    run.err = readWholeFile(errPath);
    return run;
}
