/*
 * Helpers for the omnibundle tests. TempDir makes a unique scratch folder with mkdtemp and removes
 * it, with all its contents, when it goes out of scope. runIn runs a command through the shell
 * inside a folder and returns its exit code and combined output. checkWithOracle writes the
 * expected contents as JSON into a scratch folder and runs a Python script against the container.
 * The program and script paths come from PROJECT_BIN_DIR and PROJECT_SOURCE_DIR, which the
 * environment is expected to provide.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/PyText.h"
#include "support/Shell.h"

namespace omnibundle_test {

namespace fs = std::filesystem;

// A scratch folder removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X's in place, so the string's own buffer is passed writable and
        // afterwards holds the made path.
        std::string pattern = (fs::temp_directory_path() / "omnibundle.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs `argv` in `cwd` with standard error and output captured.
inline Outcome runIn(const fs::path& cwd, const std::vector<std::string>& argv) {
    // The log sits beside cwd, not inside it, so the command's own files are left alone; cwd
    // /tmp/a/run gives /tmp/a/run/../run.log.
    const fs::path log = cwd / ".." / (cwd.filename().string() + ".log");
    const std::string command = "cd " + support::shell::shell_quote(cwd.string()) + " && " +
                                support::shell::join_quoted(argv) + " >" + support::shell::shell_quote(log.string()) +
                                " 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status: a normal exit yields its code, and a command ended by a
    // signal yields -1.
    Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(log)};
    fs::remove(log);
    return outcome;
}

inline std::string omnibundleProgram() { return std::string(std::getenv("PROJECT_BIN_DIR")) + "/omnibundle"; }

// Checks `container` against `truth` with the Python oracle (anndata and h5py).
inline Outcome checkWithOracle(const fs::path& container, const support::Value& truth, const fs::path& scratch) {
    const fs::path truthFile = scratch / "truth.json";
    // The unnamed stream is flushed and closed at the end of this statement, before the oracle
    // reads the file.
    std::ofstream(truthFile) << support::json_dumps(truth);
    const std::string oracle = std::string(std::getenv("PROJECT_SOURCE_DIR")) + "/tests/omnibundle/read_container.py";
    return runIn(scratch, {"/usr/bin/python3", oracle, container.string(), truthFile.string()});
}

}  // namespace omnibundle_test
