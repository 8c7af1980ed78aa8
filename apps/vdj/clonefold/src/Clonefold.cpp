/*
 * Runs the clonefold step: splits the comma-separated read files into per-(cell, chain) FASTQ and
 * FASTA files spread over num_splits folders, then archives the folders. clonefold() validates the
 * inputs, clears what an earlier killed run left, creates a staging folder, blocks stop signals,
 * and starts a WorkerPool whose workers write split tasks into staging. It then feeds the pool
 * through mendix_and_split() one file at a time. compress_folders() tars every directory of the
 * working directory in parallel into hidden .partial archives, renames them into place and moves
 * the staged folders out. Staging, PartialArchives and StopSignals tie the removal of partial
 * output to scope or to a stop signal.
 */
#include "clonefold/Clonefold.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "WorkerPool.h"
#include "support/Files.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/Shell.h"
#include "support/StepOptions.h"
#include "support/Utils.h"

namespace clonefold {

namespace {

// Splits on every comma and keeps empty pieces: "a,,b" gives {"a", "", "b"} and "" gives {""}, so
// the result is never empty and run_values() can call front().
std::vector<std::string> cut_at_commas(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        pieces.push_back(text.substr(start, comma - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

// The directories directly inside the working directory, in the order the directory lists them
// (symbolic links are not followed).
std::vector<std::string> working_directories() {
    // closedir runs when the handle leaves scope, including when the loop is left by an exception.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("."), ::closedir);
    if (!dir) throw std::runtime_error("Cannot list the working directory: " + support::errno_text(errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // lstat rather than stat, so a symbolic link to a directory is left out; entries that fail
        // lstat are skipped.
        if (::lstat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) names.push_back(name);
    }
    return names;
}

const std::string kPartialArchive = ".tar.gz.partial";

// Example: "S1_Mendix_Reads_Fastq_TCR_0" gives "./.S1_Mendix_Reads_Fastq_TCR_0.tar.gz.partial";
// the leading dot and the suffix are what remove_leftovers() matches.
std::string partial_archive(const std::string& name) { return "./." + name + kPartialArchive; }

// Archives <parent>/<name> as ./.<name>.tar.gz.partial, its members named ./<name>/...
void compress_folder(const std::string& parent, const std::string& name, int threads) {
    const std::string temporary = partial_archive(name);
    support::shell::RunOptions options;
    options.out_return = true;
    options.partial_outputs = {temporary};
    const std::vector<std::string> output = support::shell::shell_command_log_stderr(
        {"tar", "--use-compress-program=pigz -1 -p " + std::to_string(std::max(1, threads)), "-cf", temporary, "-C",
         parent, "./" + name},
        options);
    std::string text;
    // The output lines are joined with newlines and trimmed of surrounding whitespace before
    // logging; output of only whitespace logs an empty line.
    for (const std::string& line : output) text += (text.empty() ? "" : "\n") + line;
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    support::log::info(first == std::string::npos ? "" : text.substr(first, last - first + 1));
}

void rename_or_throw(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("Cannot rename " + from + " to " + to + ": " + support::errno_text(errno));
}

// The archives of a compression that has not completed: removed on the way out.
struct PartialArchives {
    std::vector<std::string> paths;
    // Failures of unlink are ignored; a path that was already renamed simply no longer exists.
    ~PartialArchives() {
        for (const std::string& path : paths) ::unlink(path.c_str());
    }
};

// The staging folder of a run that has not completed, removed with what it holds.
class Staging {
public:
    explicit Staging(std::string path) : path_(std::move(path)) {
        // mkdir fails if the folder already exists, which is why clonefold() removes leftovers
        // before constructing this.
        if (::mkdir(path_.c_str(), 0777) != 0) {
            const int err = errno;
            char cwd[4096];
            // The working directory is read only for the message; if getcwd fails, "." is shown.
            const std::string here = ::getcwd(cwd, sizeof(cwd)) ? cwd : ".";
            throw std::runtime_error("Cannot write in the working directory " + here + " (creating " + path_ +
                                     "): " + support::errno_text(err));
        }
    }
    ~Staging() {
        std::error_code ignored;
        // Errors are swallowed so destruction never throws; after a completed compress_folders()
        // the folder is empty because its contents were moved out.
        std::filesystem::remove_all(path_, ignored);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What a run that was killed left: its staging folder and partial archives.
void remove_leftovers(const std::string& staging) {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    for (const auto& entry : std::filesystem::directory_iterator(".", ignored)) {
        const std::string name = entry.path().filename().string();
        // The length test needs at least one character between the leading dot and the
        // 15-character suffix, so ".x.tar.gz.partial" (17 characters) is removed but
        // ".tar.gz.partial" is not.
        if (name.size() > kPartialArchive.size() + 1 && name[0] == '.' && name.ends_with(kPartialArchive))
            std::filesystem::remove(entry.path(), ignored);
    }
}

bool has_ended(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped and WNOHANG returns at once with si_pid 0 while it still
    // runs; a failing waitid, such as for a pid that is no child, also counts as ended so the wait
    // loop does not stall on it.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid == pid;
}

// Stop signals (SIGINT, SIGTERM, SIGHUP) during a run: blocked from construction (before the workers are forked,
// so that they inherit the block); from watch() on, a thread waits for them and then ends the workers and the
// running archive command, removes the staging folder and the partial archives, and ends the process by the
// signal. Destruction ends the watch and restores the signal mask.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&signals_);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, signal);
        // The previous mask is saved so the destructor restores exactly it.
        pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    }
    ~StopSignals() {
        // The watcher sees finished_ within one 100 ms tick of sigtimedwait, so the join waits
        // about that long at most.
        finished_.store(true);
        if (watcher_.joinable()) watcher_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    void watch(std::vector<pid_t> workers, std::string staging) {
        // Only the pids given at watch() time are killed on a signal; the lists are moved into the
        // thread, which keeps its own copies.
        watcher_ = std::thread([this, workers = std::move(workers), staging = std::move(staging)] {
            const struct timespec tick = {0, 100 * 1000 * 1000};
            while (!finished_.load()) {
                siginfo_t info{};
                // Returns -1 on the timeout, so the loop rechecks finished_ every 100 ms; a
                // positive value is a stop signal taken from the pending set.
                const int signal = sigtimedwait(&signals_, &info, &tick);
                if (signal > 0) stop(signal, workers, staging);
            }
        });
    }

private:
    [[noreturn]] void stop(int signal, const std::vector<pid_t>& workers, const std::string& staging) {
        // Workers are killed outright with SIGKILL; only the foreground command's process group
        // gets the original signal.
        for (const pid_t pid : workers) ::kill(pid, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t stopped = 0;  // each foreground command's group receives the signal once
        // Polls every 20 ms for up to 10 seconds until every worker and the current foreground
        // command have ended; cleanup goes ahead at the deadline even if some have not.
        for (bool waiting = true; waiting && std::chrono::steady_clock::now() < deadline;) {
            waiting = false;
            for (const pid_t pid : workers) waiting = waiting || !has_ended(pid);
            if (const pid_t child = support::shell::foreground_child(); child > 0) {
                // A negative pid targets the whole process group; stopped remembers the last child
                // signalled, so a child seen on several polls is signalled once.
                if (child != stopped) ::kill(-child, signal);
                stopped = child;
                waiting = waiting || !has_ended(child);
            }
            if (waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Files are removed only after the writers ended or the deadline passed, so processes
        // still writing are less likely to recreate them.
        remove_leftovers(staging);
        // The process ends here by the same signal; stop() is declared noreturn.
        support::shell::die_by_signal(signal);
    }

    sigset_t signals_;
    sigset_t previous_;
    std::atomic<bool> finished_{false};
    std::thread watcher_;
};

}  // namespace

RunValues run_values(const std::string& vdj_valid_reads) {
    RunValues values;
    values.input_file_list = cut_at_commas(vdj_valid_reads);
    const std::string& first = values.input_file_list.front();
    // The sample name is the first file's base name up to its first underscore:
    // "/data/S1_TCR_Valid_Reads.csv,..." gives "S1"; a base name without an underscore is taken
    // whole.
    const std::string base = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
    values.sample_name = base.substr(0, base.find('_'));
    // The family is searched in the whole comma-joined text, TCR first; vdj_type stays unset when
    // no marker is found, which clonefold() rejects.
    if (vdj_valid_reads.find("TCR_Valid_Reads") != std::string::npos)
        values.vdj_type = "TCR";
    else if (vdj_valid_reads.find("IG_Valid_Reads") != std::string::npos ||
             vdj_valid_reads.find("BCR_Valid_Reads") != std::string::npos)
        values.vdj_type = "IG";
    return values;
}

// Unset or 0 gives 1, a negative value logs a warning and gives 1, a value above 4096 or text that
// is not an integer throws invalid_argument; "16" gives 16.
int core_count(const char* env_value) {
    if (env_value == nullptr) return 1;
    std::int64_t cores = 0;
    try {
        cores = support::options::Int().convert(env_value).as_int();
    } catch (const std::exception&) {
        throw std::invalid_argument("CORES_ALLOCATED_PER_CWL_PROCESS is not an integer: '" + std::string(env_value) +
                                    "'");
    }
    if (cores == 0) return 1;
    if (cores < 0) {
        support::log::warning("CORES_ALLOCATED_PER_CWL_PROCESS is " + std::to_string(cores) + "; using 1 core");
        return 1;
    }
    if (cores > 4096)
        throw std::invalid_argument("CORES_ALLOCATED_PER_CWL_PROCESS is too large: " + std::to_string(cores));
    return static_cast<int>(cores);
}

// Example: sample "S1" and type "TCR" give ".S1_TCR_split_folders.partial", a hidden name that
// differs per sample and chain family.
std::string staging_folder(const std::string& sample_name, const std::string& vdj_type) {
    return "." + sample_name + "_" + vdj_type + "_split_folders.partial";
}

void compress_folders(const std::string& staging, int threads) {
    auto bookend = support::log::log_bookend("Compressing folders");
    try {
        std::vector<std::string> staged;
        {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(staging, error))
                if (entry.is_directory()) staged.push_back(entry.path().filename().string());
            if (error) throw std::runtime_error("Cannot list " + staging + ": " + error.message());
            std::sort(staged.begin(), staged.end());
        }
        for (const std::string& name : staged) {
            struct stat info {};
            // Checked before any archive is made: a non-directory with a staged folder's name
            // would block the final rename, so the run stops before spending time on compression.
            if (::lstat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
                throw std::runtime_error("Cannot put the split folder " + name +
                                         " in place: Not a directory (a file of that name is in the way)");
        }
        // Working directories with these names are about to be replaced, so they are not archived
        // from "."; the staged copies are archived instead.
        const std::set<std::string> replaced(staged.begin(), staged.end());
        // Every folder is archived by its own tar and pigz, up to `threads` of them at once: one archive after
        // another leaves the cores waiting on tar's reading of many small files.
        PartialArchives archives;
        std::vector<std::pair<std::string, std::string>> jobs;  // (parent, name)
        // Every other directory already in the working directory, except the staging folder, is
        // archived too, with the same ./name.tar.gz naming.
        for (const std::string& name : working_directories())
            if (name != staging && !replaced.count(name)) jobs.emplace_back(".", name);
        for (const std::string& name : staged) jobs.emplace_back(staging, name);
        std::vector<std::string> names;
        for (const auto& [parent, name] : jobs) {
            archives.paths.push_back(partial_archive(name));
            names.push_back(name);
        }
        // Example: 8 threads and 3 jobs run 3 archivers with 2 pigz threads each; 2 threads and 5
        // jobs run 2 archivers with 1 each; no jobs still gives one archiver, which finds nothing
        // to do.
        const std::size_t at_once = std::min<std::size_t>(std::max(1, threads), std::max<std::size_t>(1, jobs.size()));
        const int pigz_threads = std::max(1, threads / static_cast<int>(at_once));
        std::atomic<std::size_t> next{0};
        std::mutex failure_mutex;
        std::exception_ptr failure;
        {
            std::vector<std::jthread> archivers;
            for (std::size_t t = 0; t < at_once; ++t)
                archivers.emplace_back([&] {
                    // next is a shared atomic counter, so each job index is taken by exactly one
                    // thread.
                    for (std::size_t job; (job = next++) < jobs.size();) {
                        try {
                            compress_folder(jobs[job].first, jobs[job].second, pigz_threads);
                        } catch (...) {
                            const std::lock_guard lock(failure_mutex);
                            if (!failure) failure = std::current_exception();
                            // After the first failure the other threads take no new jobs; jobs
                            // already running finish.
                            next = jobs.size();
                        }
                    }
                });
        }
        // The jthreads were joined at the end of the block above, so failure is read only after
        // every archiver has stopped; on a rethrow the PartialArchives destructor removes the
        // .partial files.
        if (failure) std::rethrow_exception(failure);
        for (std::size_t i = 0; i < names.size(); ++i) rename_or_throw(archives.paths[i], "./" + names[i] + ".tar.gz");
        // Cleared only after every rename succeeded; if a rename throws, the archives not yet
        // renamed are unlinked.
        archives.paths.clear();
        for (const std::string& name : staged) {
            std::error_code ignored;
            // An existing working-directory folder of the same name is removed first, since rename
            // cannot replace a non-empty directory.
            std::filesystem::remove_all(name, ignored);
            rename_or_throw(staging + "/" + name, name);
        }
    } catch (const std::exception& error) {
        // Logs the error with an "E: " prefix and rethrows it unchanged.
        support::log::info("E: " + support::log::describe(error));
        throw;
    }
}

void clonefold(const std::optional<std::string>& vdj_valid_reads, std::int64_t num_splits) {
    // An absent or empty input is not an error; nothing is created.
    if (!vdj_valid_reads || vdj_valid_reads->empty()) {
        support::log::info("No valid reads file for this chain type");
        return;
    }
    const RunValues values = run_values(*vdj_valid_reads);
    // An empty sample name, from a first file name that starts with '_', skips this check.
    if (!values.sample_name.empty()) support::check_outside_name("sample name", values.sample_name);
    const int cores = core_count(std::getenv("CORES_ALLOCATED_PER_CWL_PROCESS"));
    // Checked after the environment is read, so a bad CORES_ALLOCATED_PER_CWL_PROCESS is reported
    // first; the upper bound keeps the int casts below exact.
    if (num_splits < 1 || num_splits > INT32_MAX)
        throw std::invalid_argument("--num-splits must be a whole number of at least 1, not " +
                                    std::to_string(num_splits));
    if (!values.vdj_type)
        throw std::invalid_argument(
            "Cannot tell the chain family of --vdj-valid-reads: no file name holds \"TCR_Valid_Reads\", "
            "\"IG_Valid_Reads\" or \"BCR_Valid_Reads\"");
    support::log::info("Using " + std::to_string(cores) + " core(s) for splitting data into " +
                       std::to_string(num_splits) + " sets");

    const std::string vdj_type = *values.vdj_type;
    const std::string sample_name = values.sample_name;
    const std::string staging_path = staging_folder(sample_name, vdj_type);
    // Clears what a killed earlier run left, which also lets Staging's mkdir succeed.
    remove_leftovers(staging_path);
    const Staging staging(staging_path);
    // Constructed before the WorkerPool so the forked workers inherit the blocked signals; locals
    // are destroyed in reverse, so the pool goes before the watch and the staging folder last.
    StopSignals stop_signals;
    WorkerPool pool(cores, [vdj_type, sample_name, staging_path](const SplitTask& task) {
        write_split_task(task, vdj_type, sample_name, staging_path);
    });
    // Watching starts once the worker pids exist; a signal arriving before then stays pending and
    // is taken here.
    stop_signals.watch(pool.pids(), staging_path);
    // One SplitState serves all input files, so split totals, labels and (cell, chain) placements
    // carry over from file to file.
    SplitState state(static_cast<int>(num_splits));
    for (const std::string& piece : values.input_file_list) {
        {
            auto bookend = support::log::log_bookend("Starting file: " + piece);
            mendix_and_split(piece, state, pool, static_cast<int>(num_splits));
        }
        support::log::info(" ");
    }
    pool.close();
    // The same core count bounds the archivers and their pigz threads.
    compress_folders(staging_path, cores);
}

}  // namespace clonefold
