/*
 * Makes a run's outputs appear, or vanish, together. rename moves a temporary onto its final path
 * and keeps any earlier file there under a hard-linked hidden name; add records a path that has no
 * earlier copy. complete first retires the may_write names this run did not publish, then marks
 * success. The destructor walks the records backwards: after success it removes the kept copies,
 * otherwise it deletes the new files and renames kept ones back. Instances nest per thread, and
 * may_write must be called before complete.
 */
#include "PublishedTogether.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace publication {

namespace {

// Innermost live instance on this thread; each constructor pushes itself here and each destructor
// restores outer_.
thread_local PublishedTogether* t_active_publication = nullptr;

bool is_folder(const struct stat& info) { return S_ISDIR(info.st_mode); }

std::string errno_text(int err) { return std::strerror(err); }

// A second name beside `path` for the file there, so that the file outlives a rename onto `path` or its
// removal and can be put back; empty when nothing is at `path`. `failure` starts the message of an error.
std::string keep_aside(const std::string& path, const std::string& failure) {
    const std::filesystem::path at(path);
    static std::atomic<unsigned> counter{0};
    // For "out/a.txt" in process 42 with counter 0 the link is "out/.a.txt.earlier.42.0". A name
    // already taken (EEXIST) moves on to the next counter, which all threads share.
    while (true) {
        const std::string name = "." + at.filename().string() + ".earlier." + std::to_string(::getpid()) + "." +
                                 std::to_string(counter.fetch_add(1));
        const std::string kept = (at.parent_path() / name).string();
        if (::link(path.c_str(), kept.c_str()) == 0) return kept;
        if (errno == ENOENT) return {};
        if (errno != EEXIST) throw std::runtime_error(failure + ": " + errno_text(errno));
    }
}

// Compares spellings only: "out/./a" equals "out/a", but symbolic links are not resolved.
bool same_name(const std::string& a, const std::string& b) {
    return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

}  // namespace

PublishedTogether::PublishedTogether(std::function<void(const std::string&)> log_info)
    : log_info_(std::move(log_info)), outer_(t_active_publication) {
    t_active_publication = this;
}

PublishedTogether::~PublishedTogether() {
    t_active_publication = outer_;
    // Reverse order undoes repeated renames onto one path. After t1 and then t2 are renamed onto
    // p, k2 (t1's file) goes back first and k1 (the original) last.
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
    // lstat counts a symbolic link as itself; when nothing is at path, there is nothing to check.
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
    // The earlier file is linked aside before the rename replaces it, so it can be restored. If
    // the rename fails, the link is dropped and path still holds the earlier file.
    Published entry{path, keep_aside(path, "cannot keep " + path + " until " + temporary + " replaces it for good")};
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        if (!entry.kept.empty()) ::unlink(entry.kept.c_str());
        throw std::runtime_error("cannot rename " + temporary + " to " + path + ": " + errno_text(err));
    }
    published_.push_back(std::move(entry));
}

void PublishedTogether::add(const std::string& path) {
    // Exact string comparison, so a path already recorded is not added twice.
    for (const Published& entry : published_)
        if (entry.path == path) return;
    published_.push_back({path, {}});
}

void PublishedTogether::may_write(std::vector<std::string> paths) { may_write_ = std::move(paths); }

// Each listed name that this run did not publish and that exists is linked aside, removed and
// recorded as retired, so that an incomplete run puts it back.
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
        // The file vanished between lstat and link.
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
    // Retiring runs before complete_ is set, so if it throws, the destructor still rolls
    // everything back.
    retire_earlier_outputs();
    complete_ = true;
    for (Published& entry : published_) {
        if (!entry.retired) continue;
        ::unlink(entry.kept.c_str());
        // Cleared so that the destructor does not unlink the kept name again.
        entry.kept.clear();
        log_info_("Removed " + entry.path + ", written by an earlier run in this folder");
    }
}

}  // namespace publication
