#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// A fresh directory under /tmp that becomes the working directory for the life of the object;
// the previous working directory is restored and the directory removed afterwards.
class ScratchDirectory {
public:
    ScratchDirectory() : _previous(std::filesystem::current_path()) {
        char name[] = "/tmp/commontestXXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = name;
        std::filesystem::current_path(path);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(_previous, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::filesystem::path path;

private:
    std::filesystem::path _previous;
};

inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeWholeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// True for head + fourteen digits (a start time) + tail, the shape of a command's log file name.
inline bool isStampedLogName(const std::string& name, const std::string& head, const std::string& tail) {
    constexpr size_t STAMP_DIGITS = 14;
    if (name.size() != head.size() + STAMP_DIGITS + tail.size()) return false;
    if (name.compare(0, head.size(), head) != 0 || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    return std::all_of(name.begin() + head.size(), name.end() - tail.size(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}
