#pragma once

// Runs a program held at one moment of its work by the preloaded library paused_call (see PausedCall.cpp), so that a
// test can stop it there.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace paused_run {

// Waits until the child `pid` has taken `signal` (it is pending no more), or has ended.
inline void wait_until_taken(pid_t pid, int signal) {
    const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        std::ifstream status(status_file);
        std::string line;
        bool pending = false, ended = false;
        while (std::getline(status, line)) {
            if (line.starts_with("State:")) ended = line.find('Z') != std::string::npos;
            if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
                pending = pending || (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
        }
        if (!pending || ended) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs `program` with `arguments` (shell words) in `work`, its standard error into err.txt there, in a process group
// of its own, held (by the preloaded library `paused_call_library`) once `call` has succeeded on a path holding
// `path_part`; sends `signal` to the group there, lets the program go on, and returns its wait status. `marks` is a
// folder of the test's own.
inline int stopped_at(const std::filesystem::path& work, const std::filesystem::path& marks,
                      const std::string& paused_call_library, const std::string& program,
                      const std::string& arguments, const char* call, const std::string& path_part, int signal) {
    std::filesystem::remove_all(marks);
    std::filesystem::create_directories(marks);
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    const std::string line = "cd '" + work.string() + "' && exec env LD_PRELOAD='" + paused_call_library + "' " +
                             "ASAN_OPTIONS='" + (asan_options ? std::string(asan_options) + ":" : "") +
                             "verify_asan_link_order=0' PAUSED_CALL=" + call + " PAUSED_CALL_PATH='" + path_part +
                             "' PAUSED_CALL_MARKS='" + marks.string() + "' '" + program + "' " + arguments +
                             " 2>err.txt";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child);
    int status = 0;
    while (std::filesystem::is_empty(marks) && ::waitpid(child, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!std::filesystem::is_empty(marks)) {
        ::killpg(child, signal);
        wait_until_taken(child, signal);
        std::ofstream(marks / "go").close();
        ::waitpid(child, &status, 0);
    }
    return status;
}

}  // namespace paused_run
