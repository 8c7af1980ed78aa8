/*
 * Runs a program in a given directory through fork and execvp, sending its standard output and
 * error to files named by the tag. It waits for the child, then reads those files back whole into
 * a ProgramResult with the exit status. builtProgram finds binaries under PROJECT_BIN_DIR.
 */
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Result of running a program to its end.
struct ProgramResult {
    // A child killed by signal 9, for example, reports 137.
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs argv (looked up on PATH) in `directory`, capturing standard output and error in files there.
inline ProgramResult runProgram(const std::vector<std::string>& words, const std::string& directory,
                                const std::string& tag = "run") {
    const std::string outPath = directory + "/" + tag + ".stdout";
    const std::string errPath = directory + "/" + tag + ".stderr";
    std::vector<char*> argv;
    // execvp needs non-const char pointers, so a local copy of the words supplies them.
    std::vector<std::string> copies = words;
    for (std::string& word : copies) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child uses _exit, with 126 when it cannot enter the directory and 127 when execvp
        // returns, so parent atexit handlers and copied stdio buffers do not run twice.
        if (chdir(directory.c_str()) != 0) _exit(126);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ProgramResult result;
    int status = 0;
    // waitpid is retried until it succeeds, for example after an interrupting signal.
    while (waitpid(pid, &status, 0) < 0) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readWhole(outPath);
    result.err = readWhole(errPath);
    return result;
}

inline std::string builtProgram(const std::string& name) {
    const char* bin = std::getenv("PROJECT_BIN_DIR");
    // Without PROJECT_BIN_DIR the program is looked up relative to the current directory.
    return std::string(bin != nullptr ? bin : ".") + "/" + name;
}
