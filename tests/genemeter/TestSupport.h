#pragma once

#include <fcntl.h>
#include <htslib/sam.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// Built programs lie beside the test executables.
inline std::string binDir() {
    const char* dir = std::getenv("PROJECT_BIN_DIR");
    if (dir != nullptr) return dir;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

inline std::string sourceDir() {
    const char* dir = std::getenv("PROJECT_SOURCE_DIR");
    return dir != nullptr ? dir : "";
}

// A fresh folder removed again at the end of the test.
class TempDir {
public:
    TempDir() {
        std::random_device device;
        path_ = std::filesystem::temp_directory_path() /
                ("gm_test_" + std::to_string(getpid()) + "_" + std::to_string(device()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Runs a program (searched on PATH) in a folder, its output going to files there; returns the exit status.
// With `ownGroup` the program leads a process group of its own, as under a shell with job control.
inline int runProgram(const std::vector<std::string>& arguments, const std::string& workingDir = "",
                      const std::string& outputPrefix = "", bool ownGroup = false) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    if (!outputPrefix.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, (outputPrefix + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, (outputPrefix + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of a gzip file (all members); empty when it cannot be read.
inline std::string gunzip(const std::string& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    std::string text;
    if (file == nullptr) return text;
    char buffer[65536];
    int read = 0;
    while ((read = gzread(file, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(read));
    gzclose(file);
    return text;
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Turns SAM text into a BAM file with samtools.
inline void samToBam(const std::string& samPath, const std::string& bamPath) {
    if (runProgram({"samtools", "view", "--no-PG", "-b", "-o", bamPath, samPath}) != 0) {
        throw std::runtime_error("samtools could not convert " + samPath);
    }
}

// The records of a SAM/BAM file as SAM lines (without header).
inline std::vector<std::string> samLines(const std::string& path) {
    std::vector<std::string> lines;
    htsFile* file = hts_open(path.c_str(), "r");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    sam_hdr_t* header = sam_hdr_read(file);
    bam1_t* record = bam_init1();
    kstring_t text = {0, 0, nullptr};
    while (sam_read1(file, header, record) >= 0) {
        text.l = 0;
        if (sam_format1(header, record, &text) < 0) throw std::runtime_error("cannot format a record of " + path);
        lines.emplace_back(text.s, text.l);
    }
    free(text.s);
    bam_destroy1(record);
    sam_hdr_destroy(header);
    hts_close(file);
    return lines;
}

// Copies a BGZF file (a BAM) keeping only its first `keep` of every `of` blocks: a file cut at a
// block boundary, without its end-of-file block. Throws when fewer than three blocks would remain
// distinguishable (the cut must fall between records).
inline void cutAtBlockBoundary(const std::string& path, const std::string& cutPath, size_t keep, size_t of) {
    const std::string bytes = readFile(path);
    std::vector<size_t> blockEnds;
    for (size_t at = 0; at + 18 <= bytes.size();) {
        const size_t blockSize = static_cast<unsigned char>(bytes[at + 16]) +
                                 256 * static_cast<size_t>(static_cast<unsigned char>(bytes[at + 17])) + 1;
        at += blockSize;
        blockEnds.push_back(at);
    }
    if (blockEnds.size() < 4) throw std::runtime_error(path + " has too few blocks to cut");
    const size_t dataBlocks = blockEnds.size() - 1;  // the last one is the end-of-file block
    writeFile(cutPath, bytes.substr(0, blockEnds[std::max<size_t>(1, dataBlocks * keep / of) - 1]));
}

}  // namespace testsupport

namespace testsupport {

// Records parsed from SAM text lines against a header given as SAM header text.
class SamRecords {
public:
    explicit SamRecords(const std::string& headerText) {
        header_ = sam_hdr_parse(headerText.size(), headerText.c_str());
        if (header_ == nullptr) throw std::runtime_error("bad SAM header");
    }
    ~SamRecords() {
        for (bam1_t* record : owned_) bam_destroy1(record);
        sam_hdr_destroy(header_);
    }
    SamRecords(const SamRecords&) = delete;
    SamRecords& operator=(const SamRecords&) = delete;

    sam_hdr_t* header() const { return header_; }

    // A record owned by this object unless release() hands it over.
    bam1_t* parse(const std::string& samLine) {
        bam1_t* record = bam_init1();
        kstring_t text = {samLine.size(), samLine.size() + 1, const_cast<char*>(samLine.c_str())};
        std::string copy = samLine;
        text.s = copy.data();
        if (sam_parse1(&text, header_, record) < 0) {
            bam_destroy1(record);
            throw std::runtime_error("bad SAM line: " + samLine);
        }
        owned_.push_back(record);
        return record;
    }
    // Gives up ownership of the records (for code that frees them itself).
    void release() { owned_.clear(); }

private:
    sam_hdr_t* header_;
    std::vector<bam1_t*> owned_;
};

// Puts a folder in front of PATH for the programs the test starts.
class PathPrefix {
public:
    explicit PathPrefix(const std::string& folder) : previous_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", (folder + ":" + previous_).c_str(), 1);
    }
    ~PathPrefix() { setenv("PATH", previous_.c_str(), 1); }

private:
    std::string previous_;
};

// Runs the test body inside a fresh folder (outputs are written to the working directory).
class WorkingDir {
public:
    WorkingDir() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    ~WorkingDir() { std::filesystem::current_path(previous_); }
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::filesystem::path previous_;
};

#ifdef GENEMETER_TEST_DATA
inline std::string dataFile(const std::string& name) { return std::string(GENEMETER_TEST_DATA) + "/" + name; }
#endif

}  // namespace testsupport
