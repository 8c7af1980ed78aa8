#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "BlockedSignals.h"
#include "Interruption.h"
#include "Readvetter.h"
#include "forgedriver/Forgedriver.h"
#include "support/Files.h"
#include "support/PackageLogger.h"

namespace forgedriver {

namespace {

using support::shell::BackgroundProcess;

// One feeder per stream: it opens its own pipe (an open inside the spawn would hold forgedriver until a
// reader comes) and decompresses the lanes one after another, stopping at the first that fails.
constexpr const char* DECOMPRESS_SCRIPT =
    "exec >\"$1\" || exit 1\n"
    "shift\n"
    "for lane in \"$@\"; do\n"
    "  bgzip -d -c -- \"$lane\" && continue\n"
    "  status=$?; [ $status -gt 128 ] && exit $status\n"
    "  echo \"cannot decompress the lane $lane: it is missing, unreadable, damaged or cut short\" >&2; exit 1\n"
    "done\n";
constexpr const char* TAGSPLICE_SCRIPT = "exec >\"$1\" || exit 1\nexec Tagsplice \"$2\" \"$3\"\n";

const std::string MESSAGE_COMMON = "Command: {cmd}\nStderr: {stderr}\nReturn code: {return_code}\n";
const std::string READFORGE_FAILED_RUNNING =
    "\nReadforge failed and upstream command was still running, it will be killed.\n";
const std::string READFORGE_FAILED_FAILED = "\nReadforge failed and upstream command also failed.\n";
const std::string READFORGE_SUCCEEDED_RUNNING =
    "\nReadforge succeeded, but upstream command was still running, it will be killed.\n";
const std::string READFORGE_SUCCEEDED_FAILED = "\nReadforge succeeded, but upstream command failed.\n";

constexpr auto FEEDER_GRACE = std::chrono::seconds(10);
constexpr auto STOP_GRACE = std::chrono::seconds(2);
// How long a foreground command is given to end after the step has passed a fatal signal on to it.
constexpr auto FOREGROUND_GRACE = std::chrono::seconds(10);

// What a signal handler needs to undo the session in progress, kept in plain storage.
constexpr int MAX_PIPES = 8;
constexpr int MAX_FEEDERS = 8;
struct SignalRegistry {
    char pipes[MAX_PIPES][PATH_MAX];
    int pipe_count;
    pid_t groups[MAX_FEEDERS];
    int group_count;
};
SignalRegistry g_registry{};

// Waits (only with calls that are safe in a signal handler) for the foreground child to end; one that is still
// there after the grace is killed. Reaping it here means it is gone once the step has died.
void await_foreground(pid_t child) {
    const struct timespec pause = {0, 20 * 1000 * 1000};
    const long rounds = std::chrono::milliseconds(FOREGROUND_GRACE) / std::chrono::milliseconds(20);
    int status = 0;
    for (long i = 0; i < rounds; ++i) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return;
        ::nanosleep(&pause, nullptr);
    }
    ::kill(-child, SIGKILL);  // the command's whole process group, its keeper too
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void on_fatal_signal(int signal) {
    const int saved_errno = errno;
    // The foreground command's group (Readforge above all) gets the signal too, once: a signal sent to the step alone
    // would leave it running, reading what the stopped feeders left in the pipes.
    const pid_t child = support::shell::foreground_child();
    if (child > 0) ::kill(-child, signal);
    for (int i = 0; i < g_registry.group_count; ++i) ::kill(-g_registry.groups[i], SIGTERM);
    if (child > 0) await_foreground(child);
    // First: once it has waited for the files being made, no other is made (their pipes included).
    interruption::removeRegisteredInSignalHandler();  // the temporaries of the ATAC steps in progress
    for (int i = 0; i < g_registry.pipe_count; ++i) ::unlink(g_registry.pipes[i]);
    run_files::remove_recorded_in_signal();
    errno = saved_errno;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

std::string fill(std::string text, const std::string& key, const std::string& value) {
    const size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
    return text;
}

// Waits up to `grace` for the feeder to end on its own.
std::optional<int> poll_within(BackgroundProcess& feeder, std::chrono::steady_clock::duration grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::optional<int> status = feeder.poll();
    while (!status && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = feeder.poll();
    }
    return status;
}

void stop_and_reap(BackgroundProcess& feeder) {
    feeder.send_signal(SIGTERM);
    if (!poll_within(feeder, STOP_GRACE)) {
        feeder.send_signal(SIGKILL);
        feeder.wait();
    }
}

std::string member_text(const LaneRecord& record, const std::string& key, const std::string& library) {
    if (!record.contains(key)) throw std::invalid_argument("Lane record of library " + library + " has no " + key);
    return record.at(key).as_text();
}

}  // namespace

std::vector<std::string> NamedPipes::all() const {
    std::vector<std::string> paths = tagsplice;
    paths.insert(paths.end(), readforge.begin(), readforge.end());
    return paths;
}

std::vector<std::string> decompressor_command(const std::string& pipe, const std::vector<std::string>& lanes) {
    std::vector<std::string> argv = {"bash", "-c", DECOMPRESS_SCRIPT, "feeder", pipe};
    argv.insert(argv.end(), lanes.begin(), lanes.end());
    return argv;
}

std::vector<std::string> tagsplice_command(const std::string& index_pipe, const std::string& r1_pipe,
                                           const std::string& output_pipe) {
    return {"bash", "-c", TAGSPLICE_SCRIPT, "feeder", output_pipe, index_pipe, r1_pipe};
}

std::vector<std::string> cleanup(const std::vector<std::string>& files,
                                 std::vector<BackgroundProcess>& background_processes, bool forgelet_success,
                                 const std::vector<std::string>& commands) {
    std::vector<std::string> errors;
    for (size_t i = 0; i < background_processes.size(); ++i) {
        BackgroundProcess& feeder = background_processes[i];
        // Readforge has read its pipes to the end: a feeder still sending its last bytes gets time to finish.
        const std::optional<int> status = forgelet_success ? poll_within(feeder, FEEDER_GRACE) : feeder.poll();
        if (!status) stop_and_reap(feeder);
        const std::string* kind = nullptr;
        if (!status)
            kind = forgelet_success ? &READFORGE_SUCCEEDED_RUNNING : &READFORGE_FAILED_RUNNING;
        else if (*status != 0)
            kind = forgelet_success ? &READFORGE_SUCCEEDED_FAILED : &READFORGE_FAILED_FAILED;
        if (kind == nullptr) continue;
        std::string message = *kind + MESSAGE_COMMON;
        message = fill(message, "{cmd}", i < commands.size() ? commands[i] : feeder.args());
        message = fill(message, "{stderr}", feeder.stderr_text());
        message = fill(message, "{return_code}", status ? std::to_string(*status) : "None");
        errors.push_back(message);
    }
    for (const std::string& path : files)
        if (exists(path) && ::unlink(path.c_str()) != 0)
            throw std::runtime_error("Cannot remove " + path + ": " + support::errno_text(errno));
    return errors;
}

// ----- session -----

StreamingSession::StreamingSession() {
    BlockedSignals blocked;
    g_registry.pipe_count = 0;
    g_registry.group_count = 0;
}

StreamingSession::~StreamingSession() {
    if (!cleaned_) {
        for (BackgroundProcess& feeder : feeders) stop_and_reap(feeder);
        for (const std::string& path : made_) ::unlink(path.c_str());
    }
    BlockedSignals blocked;
    g_registry.pipe_count = 0;
    g_registry.group_count = 0;
}

void StreamingSession::publish() const {
    BlockedSignals blocked;
    g_registry.pipe_count = 0;
    for (const std::string& path : made_) {
        if (g_registry.pipe_count == MAX_PIPES || path.size() >= PATH_MAX) break;
        std::strcpy(g_registry.pipes[g_registry.pipe_count++], path.c_str());
    }
    g_registry.group_count = 0;
    for (const BackgroundProcess& feeder : feeders)
        if (g_registry.group_count < MAX_FEEDERS) g_registry.groups[g_registry.group_count++] = feeder.pid();
}

void StreamingSession::make_pipe(const std::string& path) {
    if (exists(path)) {
        support::log::warning("Named pipe: " + path + " already exists, removing it.");
        if (::unlink(path.c_str()) != 0)
            throw std::runtime_error("Cannot remove " + path + ": " + support::errno_text(errno));
    }
    // Known to the signal handler before it is made, and made only while the handler removes nothing: a stop signal
    // either keeps it from being made or removes it.
    made_.push_back(path);
    publish();
    int error = 0;
    interruption::createRegistered([&] { error = ::mkfifo(path.c_str(), 0600) == 0 ? 0 : errno; });
    if (error != 0) {
        made_.pop_back();
        publish();
        throw std::runtime_error("Cannot make the named pipe " + path + ": " + support::errno_text(error));
    }
}

void StreamingSession::start_feeder(const std::vector<std::string>& argv, const std::string& command) {
    feeders.push_back(support::shell::start_background(argv, true));
    commands_.push_back(command);
    publish();
}

std::vector<std::string> StreamingSession::cleanup(bool forgelet_success) {
    cleaned_ = true;
    std::vector<std::string> errors = forgedriver::cleanup(pipes.all(), feeders, forgelet_success, commands_);
    // The feeders are reaped (their ids free for other processes) and the pipes gone: nothing is left for a signal.
    BlockedSignals blocked;
    g_registry.pipe_count = 0;
    g_registry.group_count = 0;
    return errors;
}

void setup_streaming_for_Forgelet_ATAC(const std::vector<LaneRecord>& library_info, StreamingSession& session) {
    if (library_info.empty()) throw std::invalid_argument("A library needs at least one lane record");
    const std::string library_name = library_info.front().at("library").as_text();
    const std::string index_pair = library_info.front().at("IndexPair").as_text();
    session.pipes.tagsplice = {library_name + "_" + index_pair + ".intermediate.fastq",
                               library_name + "_R1.intermediate.fastq"};
    session.pipes.readforge = {library_name + "_R1.fastq", library_name + "_R2.fastq"};
    for (const std::string& path : session.pipes.all()) session.make_pipe(path);
    std::vector<std::string> index_files, r1_files, r2_files;
    for (const LaneRecord& record : library_info) {
        index_files.push_back(member_text(record, index_pair, library_name));
        r1_files.push_back(member_text(record, "R1", library_name));
        r2_files.push_back(member_text(record, "R2", library_name));
    }
    // Messages name the lanes a feeder reads, not the pipes between the feeders and Readforge.
    const auto decompression = [](const std::vector<std::string>& lanes) {
        return "bgzip -d -c -- " + support::shell::join_quoted(lanes);
    };
    session.start_feeder(decompressor_command(session.pipes.tagsplice[0], index_files), decompression(index_files));
    session.start_feeder(decompressor_command(session.pipes.tagsplice[1], r1_files), decompression(r1_files));
    session.start_feeder(decompressor_command(session.pipes.readforge[1], r2_files), decompression(r2_files));
    session.start_feeder(
        tagsplice_command(session.pipes.tagsplice[0], session.pipes.tagsplice[1], session.pipes.readforge[0]),
        "Tagsplice (index lanes " + support::shell::join_quoted(index_files) + "; R1 lanes " +
            support::shell::join_quoted(r1_files) + ")");
}

namespace {

using LaneFile = std::pair<std::string, std::string>;  // read (R1, R2, I1 or I2), path

// The files of a lane: its index read first, when it has one, then R1 and R2.
std::vector<LaneFile> lane_files(const LaneRecord& record, const std::string& library) {
    std::vector<LaneFile> files;
    if (record.contains("IndexPair")) {
        const std::string index_pair = record.at("IndexPair").as_text();
        files.emplace_back(index_pair, member_text(record, index_pair, library));
    }
    for (const char* read : {"R1", "R2"}) files.emplace_back(read, member_text(record, read, library));
    return files;
}

// "I2 lane <path> has <n> records, R1 lane <path> has <n> records, ..."
std::string record_counts(const std::vector<LaneFile>& files, const std::vector<uint64_t>& counts) {
    std::string text;
    for (size_t i = 0; i < files.size(); ++i)
        text += (i == 0 ? "" : ", ") + files[i].first + " lane " + files[i].second + " has " +
                std::to_string(counts[i]) + " records";
    return text;
}

}  // namespace

std::vector<std::string> lane_faults(const std::vector<LaneRecord>& library_info) {
    std::vector<std::string> faults;
    for (const LaneRecord& record : library_info) {
        const std::string library = record.at("library").as_text();
        const std::vector<LaneFile> files = lane_files(record, library);
        support::log::info("Reading the lane files of library " + library +
                           " again to find the fault: " + files.back().second + " and its mates");
        std::vector<uint64_t> counts;
        for (const auto& [read, path] : files) {
            try {
                counts.push_back(readvetter::count_fastq_records(path));
            } catch (const std::invalid_argument& error) {
                faults.push_back("The " + read + " lane of library " + library + " cannot be read: " + error.what());
            }
        }
        if (counts.size() == files.size() &&
            std::adjacent_find(counts.begin(), counts.end(), std::not_equal_to<>()) != counts.end())
            faults.push_back("The lane files of library " + library + " end apart: " + record_counts(files, counts));
    }
    return faults;
}

void install_signal_cleanup() {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, s);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
}

}  // namespace forgedriver
