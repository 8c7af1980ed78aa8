#include "support/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/PackageLogger.h"

namespace support {

namespace {

// The folder part of a path (with its '/', or empty) and its last name.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

thread_local PublishedTogether* t_active_publication = nullptr;

bool is_folder(const struct stat& info) { return S_ISDIR(info.st_mode); }

// A second name beside `path` for the file there, so that the file outlives a rename onto `path` or its
// removal and can be put back; empty when nothing is at `path`. `failure` starts the message of an error.
std::string keep_aside(const std::string& path, const std::string& failure) {
    const auto [folder, base] = split_path(path);
    static std::atomic<unsigned> counter{0};
    while (true) {
        std::string kept =
            folder + "." + base + ".earlier." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        if (::link(path.c_str(), kept.c_str()) == 0) return kept;
        if (errno == ENOENT) return {};
        if (errno != EEXIST) throw std::runtime_error(failure + ": " + errno_text(errno));
    }
}

bool same_name(const std::string& a, const std::string& b) {
    return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

}  // namespace

PublishedTogether::PublishedTogether() : outer_(t_active_publication) { t_active_publication = this; }

PublishedTogether::~PublishedTogether() {
    t_active_publication = outer_;
    for (auto it = published_.rbegin(); it != published_.rend(); ++it) {
        if (complete_) {
            if (!it->kept.empty()) ::unlink(it->kept.c_str());
        } else if (it->kept.empty()) {
            ::unlink(it->path.c_str());
        } else {
            ::rename(it->kept.c_str(), it->path.c_str());  // the earlier file again under its name
        }
    }
}

PublishedTogether* PublishedTogether::active() { return t_active_publication; }

void PublishedTogether::check_replaceable(const std::string& temporary, const std::string& path) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) return;
    struct stat incoming {};
    const bool folder_incoming = ::lstat(temporary.c_str(), &incoming) == 0 && is_folder(incoming);
    if (is_folder(existing) || folder_incoming)
        throw std::runtime_error("cannot rename " + temporary + " to " + path + ": " +
                                 (is_folder(existing) ? "a folder of that name is in the way"
                                                      : "something of that name is in the way of a folder"));
}

void PublishedTogether::rename(const std::string& temporary, const std::string& path) {
    check_replaceable(temporary, path);
    Published entry{path, keep_aside(path, "cannot keep " + path + " until " + temporary + " replaces it for good")};
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        if (!entry.kept.empty()) ::unlink(entry.kept.c_str());
        throw std::runtime_error("cannot rename " + temporary + " to " + path + ": " + errno_text(err));
    }
    published_.push_back(std::move(entry));
}

void PublishedTogether::add(const std::string& path) {
    for (const Published& entry : published_)
        if (entry.path == path) return;
    published_.push_back({path, {}});
}

void PublishedTogether::may_write(std::vector<std::string> paths) { may_write_ = std::move(paths); }

void PublishedTogether::retire_earlier_outputs() {
    for (const std::string& name : may_write_) {
        const bool published = std::any_of(published_.begin(), published_.end(),
                                           [&](const Published& entry) { return same_name(entry.path, name); });
        struct stat existing {};
        if (published || ::lstat(name.c_str(), &existing) != 0) continue;
        if (is_folder(existing))
            throw std::runtime_error("cannot remove " + name +
                                     ", an earlier run's output that this run does not write: a folder of that name "
                                     "is in the way");
        Published entry{name, keep_aside(name, "cannot keep " + name + " until this run is published"), true};
        if (entry.kept.empty()) continue;
        if (::unlink(name.c_str()) != 0) {
            const int err = errno;
            ::unlink(entry.kept.c_str());
            throw std::runtime_error("cannot remove " + name +
                                     ", an earlier run's output that this run does not write: " + errno_text(err));
        }
        published_.push_back(std::move(entry));
    }
}

void PublishedTogether::complete() {
    retire_earlier_outputs();
    complete_ = true;
    for (Published& entry : published_) {
        if (!entry.retired) continue;
        ::unlink(entry.kept.c_str());
        entry.kept.clear();
        log::info("Removed " + entry.path + ", written by an earlier run in this folder");
    }
}

std::string errno_text(int err) { return std::strerror(err); }

std::string read_text_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) throw std::runtime_error("cannot open " + path + ": " + errno_text(errno));
    std::string text;
    std::vector<char> buf(1 << 16);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) throw std::runtime_error("cannot read " + path);
    return text;
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    const auto [folder, base] = split_path(path_);
    std::string pattern = folder + "." + base + ".tmp.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot create a file next to " + path_ + ": " + errno_text(errno));
    temp_path_ = name.data();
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
    if (!committed_) ::unlink(temp_path_.c_str());
}

int AtomicFile::release_fd() {
    if (!stream_) throw std::logic_error("descriptor of " + temp_path_ + " already released");
    // What was written through the stream must reach the file before the descriptor changes hands.
    if (std::fflush(stream_) != 0) throw std::runtime_error("cannot write " + temp_path_ + ": " + errno_text(errno));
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
    const bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!ok || !closed) throw std::runtime_error("cannot write " + temp_path_ + ": " + errno_text(errno));
}

void AtomicFile::commit() {
    close();
    if (PublishedTogether* publication = PublishedTogether::active())
        publication->rename(temp_path_, path_);
    else if (std::rename(temp_path_.c_str(), path_.c_str()) != 0)
        throw std::runtime_error("cannot rename " + temp_path_ + " to " + path_ + ": " + errno_text(errno));
    committed_ = true;
}

void StagedFiles::add(const std::string& path, const std::string& bytes) {
    temporaries_.addCreated([&] {
        files_.push_back(std::make_unique<AtomicFile>(path));
        return files_.back()->temp_path();
    });
    files_.back()->write(bytes);
    files_.back()->close();
}

void StagedFiles::commit() {
    for (const auto& file : files_) file->commit();
    temporaries_.complete();
}

void StagedFiles::publish(std::vector<std::string> may_write) {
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
