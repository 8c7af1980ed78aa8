#pragma once

// Temporary folders, files and program runs for the metrics tests.

#include <stdlib.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/ProgramRun.h"

namespace metrics_test {

namespace fs = std::filesystem;

struct TempFolder : TemporaryFolder {
    TempFolder() : TemporaryFolder("metricstest.") {}
};

inline std::string readFile(const fs::path& path) { return readWholeFile(path); }

// The text of a plain or gzip-compressed file.
inline std::string readAnyFile(const fs::path& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    std::string text;
    char buffer[65536];
    int got = 0;
    while (in && (got = gzread(in, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
    if (in) gzclose(in);
    return text;
}

inline void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void writeGzip(const fs::path& path, const std::string& text) {
    gzFile out = gzopen(path.c_str(), "wb");
    gzwrite(out, text.data(), static_cast<unsigned>(text.size()));
    gzclose(out);
}

using ::ProgramRun;

inline std::string programPath(const std::string& name) { return (fs::path(PROGRAM_DIR) / name).string(); }

// Runs a program from argv, standard output and error captured through files in `scratch`
// (standard output goes to `discardOutputTo` instead when given).
inline ProgramRun runProgram(const std::vector<std::string>& argv, const fs::path& scratch,
                             const fs::path& discardOutputTo = {}) {
    return runProgramCapturing(argv, discardOutputTo.empty() ? scratch / "run.stdout" : discardOutputTo,
                               scratch / "run.stderr");
}

}  // namespace metrics_test
