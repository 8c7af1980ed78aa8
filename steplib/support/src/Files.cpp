/*
 * Reads whole files and writes files atomically. AtomicFile writes into a hidden temporary beside
 * its target and renames it over the target on commit; if it is never committed, the temporary is
 * unlinked. StagedFiles gathers several such files, each fully written and closed when it is
 * added. publish then commits them all inside one uninterrupted PublishedTogether scope, and while
 * that scope is active AtomicFile::commit hands its rename to it. write_text_file is the
 * single-file case.
 */
#include "support/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/PackageLogger.h"

namespace support {

namespace {

// The folder part of a path (with its '/', or empty) and its last name.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const auto slash = path.rfind('/');
    // A bare name has no folder part, so its temporary lands in the current directory; "a/b.txt"
    // splits into "a/" and "b.txt".
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

PublishedTogether::PublishedTogether() : publication::PublishedTogether(log::info) {}

std::string errno_text(int err) { return std::strerror(err); }

std::string read_text_file(const std::string& path) {
    // The "e" mode flag opens the file with close-on-exec.
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) throw std::runtime_error("cannot open " + path + ": " + errno_text(errno));
    std::string text;
    std::vector<char> buf(1 << 16);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    // Errors are checked only after the loop, because fread returning 0 means either end of file
    // or failure.
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) throw std::runtime_error("cannot read " + path);
    return text;
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    const auto [folder, base] = split_path(path_);
    // For "out/x.csv" the pattern is "out/.x.csv.tmp.XXXXXX": hidden by its leading dot, and in
    // the same folder so the final rename stays on one filesystem.
    std::string pattern = folder + "." + base + ".tmp.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp replaces the six X's in place and creates the file exclusively; it needs a writable
    // NUL-terminated buffer, hence the vector copy.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot create a file next to " + path_ + ": " + errno_text(errno));
    temp_path_ = name.data();
    // mkostemp creates the file with mode 0600; widening it to 0644 gives the published file
    // ordinary permissions.
    fchmod(fd, 0644);
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        ::close(fd);
        ::unlink(temp_path_.c_str());
        throw std::runtime_error("cannot open " + temp_path_);
    }
}

AtomicFile::~AtomicFile() {
    if (stream_) std::fclose(stream_);
    // A file that was never committed, including one abandoned by an exception, leaves no
    // temporary behind.
    if (!committed_) ::unlink(temp_path_.c_str());
}

int AtomicFile::release_fd() {
    if (!stream_) throw std::logic_error("descriptor of " + temp_path_ + " already released");
    // What was written through the stream must reach the file before the descriptor changes hands.
    if (std::fflush(stream_) != 0) throw std::runtime_error("cannot write " + temp_path_ + ": " + errno_text(errno));
    // The duplicate outlives fclose, which closes the original descriptor; errno is saved first
    // because fclose may change it.
    const int fd = ::fcntl(fileno(stream_), F_DUPFD_CLOEXEC, 0);
    const int err = errno;
    std::fclose(stream_);
    stream_ = nullptr;
    if (fd < 0) throw std::runtime_error("cannot duplicate the descriptor of " + temp_path_ + ": " + errno_text(err));
    return fd;
}

void AtomicFile::write(const std::string& text) {
    if (!stream_ || std::fwrite(text.data(), 1, text.size(), stream_) != text.size())
        throw std::runtime_error("cannot write " + temp_path_ + ": " + errno_text(errno));
}

void AtomicFile::close() {
    if (!stream_) return;
    // Checks both the flush and the stream's sticky error flag, so a failure from any earlier
    // write is reported here.
    const bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!ok || !closed) throw std::runtime_error("cannot write " + temp_path_ + ": " + errno_text(errno));
}

void AtomicFile::commit() {
    close();
    // Inside an active PublishedTogether the rename is handed to it, so several files are
    // published as one group.
    if (auto* publication = PublishedTogether::active())
        publication->rename(temp_path_, path_);
    else if (std::rename(temp_path_.c_str(), path_.c_str()) != 0)
        throw std::runtime_error("cannot rename " + temp_path_ + " to " + path_ + ": " + errno_text(errno));
    // Set only after the rename succeeds, so a failed rename leaves the destructor to unlink the
    // temporary.
    committed_ = true;
}

void StagedFiles::add(const std::string& path, const std::string& bytes) {
    // The temporary's path is registered as created while files_ takes ownership of the
    // AtomicFile; it is then written and closed at once, so commit later only renames.
    temporaries_.addCreated([&] {
        files_.push_back(std::make_unique<AtomicFile>(path));
        return files_.back()->temp_path();
    });
    files_.back()->write(bytes);
    files_.back()->close();
}

void StagedFiles::commit() {
    for (const auto& file : files_) file->commit();
    // Reached only after every rename has succeeded; if one throws, the temporaries are not marked
    // complete.
    temporaries_.complete();
}

void StagedFiles::publish(std::vector<std::string> may_write) {
    // All commits run uninterrupted inside one PublishedTogether given the paths in may_write, and
    // it is completed only after every rename succeeds.
    interruption::runUninterrupted([&] {
        PublishedTogether published;
        published.may_write(std::move(may_write));
        commit();
        published.complete();
    });
}

void write_text_file(const std::string& path, const std::string& text) {
    AtomicFile file(path);
    file.write(text);
    file.commit();
}

}  // namespace support
