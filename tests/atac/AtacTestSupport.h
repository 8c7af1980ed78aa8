#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/ScratchDirectory.h"
#include "support/Shell.h"

// Puts a folder of stand-in programs first on PATH (after the freshly built programs) for the
// life of the object.
class FakePrograms {
public:
    FakePrograms() : previous_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const char* bin = std::getenv("PROJECT_BIN_DIR");
        setenv("PATH", (folder_.path.string() + ":" + (bin ? bin : "") + ":" + previous_).c_str(), 1);
    }
    ~FakePrograms() { setenv("PATH", previous_.c_str(), 1); }
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // An executable shell script `name` with the given body.
    void add(const std::string& name, const std::string& body) {
        const std::string path = folder_.file(name);
        std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    std::string dir() const { return folder_.path.string(); }

private:
    TemporaryFolder folder_{"atacfake"};
    std::string previous_;
};

// Puts the freshly built programs (bwa-mem2, macs3, chromastat) first on PATH.
class BuiltProgramsOnPath {
public:
    BuiltProgramsOnPath() : previous_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const char* bin = std::getenv("PROJECT_BIN_DIR");
        setenv("PATH", ((bin ? std::string(bin) : std::string()) + ":" + previous_).c_str(), 1);
    }
    ~BuiltProgramsOnPath() { setenv("PATH", previous_.c_str(), 1); }

private:
    std::string previous_;
};

inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// The text of a bgzip-compressed (or plain gzip) file.
inline std::string gunzipText(const std::string& path) {
    support::shell::RunOptions options;
    options.out_return = true;
    options.keep_line_ends = true;
    std::string text;
    for (const auto& line :
         support::shell::shell_command_log_stderr(std::vector<std::string>{"gzip", "-dc", path}, options))
        text += line;
    return text;
}

// Writes SAM text, sorts it by coordinate into `bam` and indexes it with samtools.
inline void writeSortedBam(const std::string& samText, const std::string& bam) {
    const std::string sam = bam + ".sam";
    writeWholeFile(sam, samText);
    support::shell::shell_command_log_stderr(std::vector<std::string>{"samtools", "sort", "-o", bam, sam});
    support::shell::shell_command_log_stderr(std::vector<std::string>{"samtools", "index", bam});
    std::filesystem::remove(sam);
}
