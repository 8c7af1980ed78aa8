#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "PublishedTogether.h"

namespace support {

// Whole text of a file; throws std::runtime_error naming the path and the reason.
std::string read_text_file(const std::string& path);

// Output file written under a temporary name in the destination's folder and renamed onto the
// destination by commit(); without a commit (an error on the way) the temporary is removed.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Descriptor and stream of the temporary file (the stream owns the descriptor).
    std::FILE* stream() { return stream_; }
    int release_fd();  // hands the descriptor to another writer (for example zlib); the stream is dropped
    const std::string& temp_path() const { return temp_path_; }
    const std::string& path() const { return path_; }

    void write(const std::string& text);
    // Flushes, closes and renames; throws std::runtime_error on any failure.
    void commit();

private:
    std::string path_;
    std::string temp_path_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
};

// Outputs published together (see PublishedTogether.h), each earlier output it removes logged through the
// package logger.
class PublishedTogether : public publication::PublishedTogether {
public:
    PublishedTogether();
};

// Writes `text` to `path` through AtomicFile.
void write_text_file(const std::string& path, const std::string& text);

std::string errno_text(int err);

}  // namespace support
