/*
 * Helpers for the metrics tests. TempFolder creates a unique directory with mkdtemp and removes it
 * with everything inside when destroyed. Plain and gzip readers and writers move whole files as
 * strings. runProgram spawns a program with standard output and error redirected to files, waits
 * for it, and reads those files back.
 */
#pragma once

// Temporary folders, files and program runs for the metrics tests.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The process environment, handed to posix_spawnp so the child inherits it.
extern char** environ;

namespace metrics_test {

namespace fs = std::filesystem;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "metricstest.XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer that data() gives.
        path = mkdtemp(pattern.data());
    }
    // Paths from file() are valid only while the folder object lives.
    ~TempFolder() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of a plain or gzip-compressed file.
inline std::string readAnyFile(const fs::path& path) {
    // gzread also passes an uncompressed file through as is, so one path serves both kinds. A file
    // that cannot be opened yields an empty string.
    gzFile in = gzopen(path.c_str(), "rb");
    std::string text;
    char buffer[65536];
    int got = 0;
    while (in && (got = gzread(in, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
    if (in) gzclose(in);
    return text;
}

inline void writeFile(const fs::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void writeGzip(const fs::path& path, const std::string& text) {
    gzFile out = gzopen(path.c_str(), "wb");
    // The whole text goes in one call, its length cast to the unsigned that gzwrite takes.
    gzwrite(out, text.data(), static_cast<unsigned>(text.size()));
    gzclose(out);
}

struct ProgramRun {
    // Stays -1 if the spawn fails or the child does not exit normally.
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string programPath(const std::string& name) { return (fs::path(PROGRAM_DIR) / name).string(); }

// Runs a program from argv, standard output and error captured through files in `scratch`
// (standard output goes to `discardOutputTo` instead when given).
inline ProgramRun runProgram(std::vector<std::string> argv, const fs::path& scratch,
                             const fs::path& discardOutputTo = {}) {
    const fs::path outPath = discardOutputTo.empty() ? scratch / "run.stdout" : discardOutputTo;
    const fs::path errPath = scratch / "run.stderr";
    std::vector<char*> args;
    // The pointers refer to argv's own strings, which this function took by value, so they stay
    // valid through the spawn.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both files are opened and truncated in the child before the program starts, so each run's
    // output starts empty.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProgramRun run;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // With output sent elsewhere, out stays empty and only the error file is read back.
    if (discardOutputTo.empty()) run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

}  // namespace metrics_test
