#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Interruption.h"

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

// Outputs published together: all of them get their final names, or none does and an earlier run's
// files under those names stay as they were. Each output is renamed onto its name through rename()
// (or AtomicFile::commit() on the thread while this object lives), which keeps the file it replaces
// aside; complete() drops what was kept aside. Unless complete() is called (a later output failed),
// the destructor removes the outputs published so far and puts back the files they replaced.
// An earlier run may have written outputs that this run does not (a run on other data takes another
// path): under the names given to may_write(), complete() removes what this run did not publish, and
// logs each, so that the names hold this run's outputs alone.
class PublishedTogether {
public:
    PublishedTogether();
    ~PublishedTogether();
    PublishedTogether(const PublishedTogether&) = delete;
    PublishedTogether& operator=(const PublishedTogether&) = delete;

    // Throws std::runtime_error naming both when `temporary` cannot replace what is at `path` (a folder
    // in the way, or any entry in the way of a folder): to be checked for every output before the first
    // is renamed.
    static void check_replaceable(const std::string& temporary, const std::string& path);
    // Renames `temporary` onto `path`, keeping the file that was there aside; throws std::runtime_error
    // naming both, with nothing renamed, when it cannot.
    void rename(const std::string& temporary, const std::string& path);
    // An output given its name by other means: removed again unless complete() is called.
    void add(const std::string& path);
    // Every name the program may publish under, whether or not this run writes it.
    void may_write(std::vector<std::string> paths);
    // Removes what an earlier run left under a name given to may_write() that this run did not publish
    // (throwing std::runtime_error, with nothing published, when a folder stands under such a name), and
    // makes the publication final.
    void complete();

    // The object of this thread that AtomicFile::commit() publishes through, or none.
    static PublishedTogether* active();

private:
    struct Published {
        std::string path;
        std::string kept;      // the replaced file under a name of its own, or empty when there was none
        bool retired = false;  // an earlier output that this run did not write: only `kept` holds it
    };
    void retire_earlier_outputs();

    std::vector<Published> published_;
    std::vector<std::string> may_write_;
    PublishedTogether* outer_;
    bool complete_ = false;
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
