#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "BlockedSignals.h"
#include "forgedriver/Forgedriver.h"
#include "support/Files.h"
#include "support/PackageLogger.h"
#include "support/Shell.h"

namespace forgedriver {

namespace {

// What the stop path removes, kept in plain storage for the signal handler: the recorded names one after another,
// each ended by a zero byte, and the lock file's name.
constexpr size_t RECORD_BYTES = 1 << 18;
struct Recorded {
    char names[RECORD_BYTES];
    size_t used;
    char lock[PATH_MAX];
};
Recorded g_recorded{};

// The pid written in a lock file, or "unknown".
std::string holder_of(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
    std::string pid = got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ? "unknown" : pid;
}

constexpr const char* LOG_PATTERNS[] = {"*.log.txt", "*.log", "*Log.*", "*.out", "*Log.out"};

}  // namespace

// ----- folder lock -----

FolderLock::FolderLock() {
    // A lock file removed by the run that held it is no lock: take it again on the file that is there now.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(FILE_NAME, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::runtime_error(std::string("Cannot make the lock file ") + FILE_NAME +
                                     " in the working folder: " + support::errno_text(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            const std::string holder = holder_of(fd);
            ::close(fd);
            if (error == EWOULDBLOCK)
                throw std::runtime_error("Another forgedriver run (pid " + holder +
                                         ") is working in this folder; a second run here would overwrite its files. "
                                         "Run in another folder, or wait until it has ended.");
            throw std::runtime_error(std::string("Cannot lock ") + FILE_NAME + ": " + support::errno_text(error));
        }
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::stat(FILE_NAME, &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
            support::log::warning(std::string("Cannot write the run's pid into ") + FILE_NAME);
        fd_ = fd;
        BlockedSignals blocked;
        const std::string path = (std::filesystem::current_path() / FILE_NAME).string();
        if (path.size() < sizeof(g_recorded.lock)) std::strcpy(g_recorded.lock, path.c_str());
        return;
    }
    throw std::runtime_error(std::string("Cannot lock ") + FILE_NAME + ": it keeps being replaced");
}

FolderLock::~FolderLock() {
    {
        BlockedSignals blocked;
        g_recorded.lock[0] = '\0';
    }
    ::unlink(FILE_NAME);  // while the lock is held, so that no other run holds a lock on a removed file
    ::close(fd_);
}

// ----- files under final names -----

namespace run_files {

namespace {
// The run's input files (by device and inode): never its outputs, whatever name they have.
std::vector<std::pair<dev_t, ino_t>> g_inputs;
// Outputs written under a temporary name, each with its final name, renamed when the run is published.
std::vector<std::pair<std::string, std::string>> g_unpublished;
}  // namespace

void keep_input(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) g_inputs.emplace_back(info.st_dev, info.st_ino);
}

void record(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        for (const auto& [device, inode] : g_inputs)
            if (info.st_dev == device && info.st_ino == inode) return;
    BlockedSignals blocked;
    for (size_t at = 0; at < g_recorded.used; at += std::strlen(g_recorded.names + at) + 1)
        if (path == g_recorded.names + at) return;
    if (g_recorded.used + path.size() + 1 > RECORD_BYTES)
        throw std::runtime_error("Too many output files to keep track of: " + path);
    std::memcpy(g_recorded.names + g_recorded.used, path.c_str(), path.size() + 1);
    g_recorded.used += path.size() + 1;
}

void publish_at_end(const std::string& partial, const std::string& final_name) {
    record(partial);
    record(final_name);
    g_unpublished.emplace_back(partial, final_name);
}

void publish() {
    for (const auto& [partial, final_name] : g_unpublished) std::filesystem::rename(partial, final_name);
    g_unpublished.clear();
    BlockedSignals blocked;
    g_recorded.used = 0;
}

void remove_recorded() {
    BlockedSignals blocked;
    for (size_t at = 0; at < g_recorded.used; at += std::strlen(g_recorded.names + at) + 1) {
        const char* path = g_recorded.names + at;
        if (::unlink(path) == 0)
            support::log::info(std::string("Removed the partial output ") + path);
        else if (errno != ENOENT)
            support::log::warning(std::string("Cannot remove the partial output ") + path + ": " +
                                  support::errno_text(errno));
    }
    g_recorded.used = 0;
    g_unpublished.clear();
}

void remove_recorded_in_signal() {
    for (size_t at = 0; at < g_recorded.used; at += std::strlen(g_recorded.names + at) + 1)
        ::unlink(g_recorded.names + at);
    if (g_recorded.lock[0] != '\0') ::unlink(g_recorded.lock);
}

}  // namespace run_files

// ----- logs -----

std::map<std::string, RunLogs::Identity> RunLogs::scan() {
    std::map<std::string, Identity> found;
    for (const char* pattern : LOG_PATTERNS) {
        glob_t matches{};
        if (::glob(pattern, 0, nullptr, &matches) == 0) {
            for (size_t i = 0; i < matches.gl_pathc; ++i) {
                struct stat info {};
                if (::lstat(matches.gl_pathv[i], &info) != 0 || !S_ISREG(info.st_mode)) continue;
                found.emplace(matches.gl_pathv[i],
                              Identity{info.st_dev, info.st_ino,
                                       int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec});
            }
        }
        ::globfree(&matches);
    }
    return found;
}

RunLogs::RunLogs() : before_(scan()) {}

namespace {

// Whether a file is this process's standard output or error (a log file it was started with, redirected into the
// working folder): such a file is still being written, and is the user's, not one of the run's logs.
bool is_own_stream(const RunLogs::Identity& identity) {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && S_ISREG(stream.st_mode) && stream.st_dev == identity.device &&
            stream.st_ino == identity.inode)
            return true;
    }
    return false;
}

// Where a descriptor of /proc/<pid>/fd leads, as the kernel names it; empty when it cannot be read (the process
// ended meanwhile).
std::string descriptor_target(const std::string& descriptor) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(descriptor.c_str(), target, sizeof(target));
    return length > 0 && static_cast<size_t>(length) < sizeof(target) ? std::string(target, size_t(length)) : "";
}

}  // namespace

std::set<std::pair<dev_t, ino_t>> held_open_elsewhere(const std::string& folder, const DescriptorStat& look_up) {
    std::set<std::pair<dev_t, ino_t>> held;
    const std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
    if (!processes) return held;
    const std::string inside = folder.back() == '/' ? folder : folder + "/";
    const std::string self = std::to_string(::getpid());
    while (const dirent* process = ::readdir(processes.get())) {
        const std::string pid = process->d_name;
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fds = "/proc/" + pid + "/fd/";
        const std::unique_ptr<DIR, int (*)(DIR*)> open_files(::opendir(fds.c_str()), ::closedir);
        if (!open_files) continue;  // ended meanwhile, or another user's
        while (const dirent* fd = ::readdir(open_files.get())) {
            if (fd->d_name[0] == '.') continue;
            // Only the descriptor's name is read for a file elsewhere: looking one up (a file of a network mount
            // that no longer answers) can block without end.
            const std::string descriptor = fds + fd->d_name;
            if (descriptor_target(descriptor).rfind(inside, 0) != 0) continue;
            struct stat file {};
            if (look_up(descriptor.c_str(), &file) == 0) held.emplace(file.st_dev, file.st_ino);
        }
    }
    return held;
}

std::vector<std::string> RunLogs::written() const {
    std::vector<std::pair<std::string, Identity>> changed;
    for (const auto& [name, identity] : scan()) {
        const auto earlier = before_.find(name);
        if ((earlier == before_.end() || !(earlier->second == identity)) && !is_own_stream(identity))
            changed.emplace_back(name, identity);
    }
    if (changed.empty()) return {};
    const std::set<std::pair<dev_t, ino_t>> held = held_open_elsewhere(std::filesystem::current_path().string());
    std::vector<std::string> names;
    for (const auto& [name, identity] : changed)
        if (held.count({identity.device, identity.inode}) == 0) names.push_back(name);
    return names;
}

void archive_logs(const std::string& run_name, const std::vector<std::string>& log_files) {
    if (log_files.empty()) {
        support::log::info("No log files to archive.");
        return;
    }
    const std::string archive = run_name + "-Readforge-logs.tar.gz";
    const std::string partial = archive + ".partial";
    run_files::record(partial);
    std::vector<std::string> tar_cmd = {"tar", "czf", partial, "--"};
    tar_cmd.insert(tar_cmd.end(), log_files.begin(), log_files.end());
    try {
        support::shell::shell_command_log_stderr(tar_cmd, ending_with_the_step());
        std::filesystem::rename(partial, archive);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw;
    }
    for (const std::string& file : log_files) {
        std::error_code error;
        std::filesystem::remove(file, error);
        if (error) support::log::warning("Cannot remove the archived log " + file + ": " + error.message());
    }
}

}  // namespace forgedriver
