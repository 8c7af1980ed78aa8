/*
 * Helpers for the forgedriver tests. WorkDir moves the test into a fresh temporary folder and
 * removes it afterwards. ProgramPath puts the build's program folder first on PATH. run spawns a
 * program found on PATH in the current folder and collects its exit status, stdout and stderr into
 * an Outcome through capture files. Both guard classes restore the environment in their
 * destructors, so the order in which a fixture declares them decides the order in which they undo
 * their changes.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fdtest {

// PROJECT_BIN_DIR takes precedence; otherwise the folder of the running test binary is read from
// /proc/self/exe.
inline std::string binDir() {
    const char* dir = std::getenv("PROJECT_BIN_DIR");
    return dir != nullptr ? dir : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// A fresh folder that is the working directory of the test until the end of the test.
class WorkDir {
public:
    WorkDir() {
        std::random_device device;
        // The process id plus a random_device draw keeps folder names apart across concurrent test
        // processes.
        path_ = std::filesystem::temp_directory_path() /
                ("fd_test_" + std::to_string(getpid()) + "_" + std::to_string(device()));
        std::filesystem::create_directories(path_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~WorkDir() {
        // The error_code overloads keep the destructor from throwing. The old folder is restored
        // before the temporary one is deleted.
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

// Puts the built programs (and optionally a folder of stand-ins before them) first on PATH for the test.
class ProgramPath {
public:
    // An unset PATH is saved as "", and the new value is first:binDir:saved, or binDir:saved when
    // first is empty.
    explicit ProgramPath(const std::string& first = "") : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        std::string path = binDir() + ":" + saved_;
        if (!first.empty()) path = first + ":" + path;
        setenv("PATH", path.c_str(), 1);
    }
    ~ProgramPath() { setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

struct Outcome {
    // Stays -1 when the program could not be spawned.
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string gunzip(const std::string& path) {
    // A missing file gives "". gzread also passes uncompressed input through unchanged, and the
    // text is read in 64 KiB chunks.
    gzFile file = gzopen(path.c_str(), "rb");
    std::string text;
    char buffer[1 << 16];
    int got;
    while (file != nullptr && (got = gzread(file, buffer, sizeof(buffer))) > 0) text.append(buffer, got);
    if (file != nullptr) gzclose(file);
    return text;
}

// Runs a program found on PATH in the current folder, its output captured through files.
inline Outcome run(const std::vector<std::string>& arguments, const std::string& name = "run") {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The capture files are named from name in the current folder and are deleted after they are
    // read.
    const std::string out = name + ".stdout", err = name + ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome outcome;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // The exit code, or 128 plus the signal number in the shell's manner; e.g. SIGKILL (9)
        // gives 137.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn failed, the capture files may not exist, and readFile then returns empty text.
    outcome.out = readFile(out);
    outcome.err = readFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return outcome;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

inline std::vector<std::string> fields(const std::string& line, char separator) {
    std::vector<std::string> result;
    size_t start = 0;
    // Empty fields are kept: "a,,b" gives "a", "", "b", and an empty line gives a single empty
    // field.
    for (size_t at; (at = line.find(separator, start)) != std::string::npos; start = at + 1)
        result.push_back(line.substr(start, at - start));
    result.push_back(line.substr(start));
    return result;
}

}  // namespace fdtest
