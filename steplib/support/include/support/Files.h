#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Interruption.h"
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
    // Flushes and closes the temporary, which stays until commit() or the end of this object; throws
    // std::runtime_error when it cannot be written.
    void close();
    // Closes (when not done yet) and renames; throws std::runtime_error on any failure.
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

// Files that a run writes whole as it makes them, each under a temporary name next to its own (a full disk shows
// there) and closed at once, and publishes together at its end. The temporaries go when this object ends
// unpublished, and with a stop signal that the program handles (interruption::handleStopSignals).
class StagedFiles {
public:
    // Not to be called by two threads at once.
    void add(const std::string& path, const std::string& bytes);
    // Renames each file onto its name, in the order added, through the publication of this thread (see
    // PublishedTogether).
    void commit();
    // Publishes these files alone, together, and removes what an earlier run left under a name of `may_write`
    // that this run does not publish (see PublishedTogether); a stop signal comes before the publishing or after
    // it, never in between.
    void publish(std::vector<std::string> may_write);

private:
    std::vector<std::unique_ptr<AtomicFile>> files_;
    interruption::PartialOutputs temporaries_;
};

// Writes `text` to `path` through AtomicFile.
void write_text_file(const std::string& path, const std::string& text);

std::string errno_text(int err);

}  // namespace support
