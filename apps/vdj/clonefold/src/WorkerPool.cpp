/*
 * Runs split-task writing in forked worker processes, each joined to the producer by its own Unix
 * stream socket pair. put frames a task behind an 8-byte length and queues it in undelivered_.
 * dispatch moves queued messages to workers as far as each worker's in-flight limits allow.
 * collect polls the sockets, and receive retires a worker's oldest in-flight task on a done byte
 * or throws on an error reply. In the child, serve calls the writer once per task and answers each
 * one. close joins, then closes the sockets so workers see end of input and reaps them; stop_all
 * kills and reaps on the other paths.
 */
#include "WorkerPool.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "TiedChild.h"
#include "support/Files.h"

namespace clonefold {

namespace {

// Per worker: tasks sent and not yet acknowledged, up to this many bytes (at least one task) and this many tasks,
// so that a worker finds its next task waiting and the producer seldom waits for an acknowledgement.
constexpr std::size_t kBytesInFlight = 256 * 1024;
// Caps on one worker's unacknowledged tasks, checked in dispatch.
constexpr std::size_t kTasksInFlight = 64;
// First byte of every reply. kFailed is followed by a 4-byte length and the error text; kDone has
// nothing after it.
constexpr std::uint8_t kDone = 0;
constexpr std::uint8_t kFailed = 1;

// Writes everything or returns false (the peer is gone).
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, so the send fails with an error
        // instead and this returns false.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes: 1 when done, 0 at the end of input before any byte, -1 otherwise.
int read_exact(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A clean close is told apart from a cut message: EOF on an 8-byte read before any byte
        // returns 0, while EOF after 3 bytes returns -1.
        if (n <= 0) return done == 0 && n == 0 ? 0 : -1;
        done += static_cast<std::size_t>(n);
    }
    return 1;
}

// The length is appended as raw memory in host byte order, which receive reads back the same way
// on the other end of the socket pair.
bool send_reply(int fd, std::uint8_t status, const std::string& text) {
    std::string reply(1, static_cast<char>(status));
    if (status == kFailed) {
        const auto length = static_cast<std::uint32_t>(text.size());
        reply.append(reinterpret_cast<const char*>(&length), sizeof(length));
        reply += text;
    }
    return send_all(fd, reply.data(), reply.size());
}

// The body of a worker process: takes tasks until the producer closes its end.
[[noreturn]] void serve(int fd, const WorkerPool::Writer& writer) {
    std::string message;
    for (;;) {
        std::uint64_t length = 0;
        const int got = read_exact(fd, reinterpret_cast<char*>(&length), sizeof(length));
        if (got == 0) _exit(0);
        if (got < 0) _exit(3);
        message.resize(length);
        if (read_exact(fd, message.data(), length) != 1) _exit(3);
        std::string error;
        try {
            // Any exception from decoding or writing becomes the reply's error text, and the
            // worker then goes on taking tasks.
            writer(decode_task(message));
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        if (!send_reply(fd, error.empty() ? kDone : kFailed, error)) _exit(4);
    }
}

// Used in lost and close messages: a SIGKILL gives "was killed by signal 9" followed by
// strsignal's name in parentheses.
std::string describe_status(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = strsignal(signal);
        return "was killed by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
    }
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

// Reaps `pid`, waiting up to `grace` for it to end by itself before killing it.
int reap(pid_t pid, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return 0;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

// The destructor does not run when a constructor throws, so workers already forked are killed and
// reaped here before rethrowing.
WorkerPool::WorkerPool(int workers, Writer writer) {
    try {
        for (int i = 0; i < workers; ++i) start_worker(writer);
    } catch (...) {
        stop_all();
        throw;
    }
}

WorkerPool::~WorkerPool() { stop_all(); }

// SOCK_CLOEXEC keeps both ends out of programs the process later execs. The parent pid is taken
// before fork so the child can pass it to tieToParent.
void WorkerPool::start_worker(const Writer& writer) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("Cannot make a socket pair for a worker: " + support::errno_text(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::runtime_error("Cannot start a worker process: " + support::errno_text(err));
    }
    if (pid == 0) {
        if (!tied_child::tieToParent(parent, SIGKILL)) _exit(1);
        ::close(ends[0]);
        // The child inherited the producer ends of earlier workers. If it kept them open, those
        // workers would never see end of input when the producer closes its copies.
        for (const Worker& other : workers_) ::close(other.fd);
        serve(ends[1], writer);
    }
    ::close(ends[1]);
    // The parent drops the child's end, so a dead worker shows up as EOF or an error on its
    // socket.
    workers_.push_back(Worker{pid, ends[0], {}});
}

std::vector<pid_t> WorkerPool::pids() const {
    std::vector<pid_t> pids;
    for (const Worker& worker : workers_) pids.push_back(worker.pid);
    return pids;
}

// The first 8 bytes are a placeholder, filled with the body length once append_task has written
// the body. The key's bytes stay 0 until dispatch sets them. collect(0) takes any waiting
// acknowledgements without blocking.
void WorkerPool::put(const SplitTask& task) {
    std::string message(sizeof(std::uint64_t), '\0');
    append_task(message, task);
    const auto length = static_cast<std::uint64_t>(message.size() - sizeof(std::uint64_t));
    std::memcpy(message.data(), &length, sizeof(length));
    undelivered_.push_back(
        Pending{std::move(message), TaskKey{task.cell_index, std::string(task.chain_type), task.curr_split, 0}});
    dispatch();
    collect(0);
}

void WorkerPool::wait_while_undelivered_above(std::size_t limit) {
    while (undelivered_.size() > limit) {
        dispatch();
        collect(200);
    }
}

void WorkerPool::join() {
    while (!idle()) {
        dispatch();
        collect(200);
    }
}

bool WorkerPool::idle() const {
    if (!undelivered_.empty()) return false;
    for (const Worker& worker : workers_)
        if (!worker.in_flight.empty()) return false;
    return true;
}

// Fills workers in index order. A worker with nothing in flight always takes the next task, even
// one larger than kBytesInFlight. Example with 100 KB messages: a worker holding two has 200 KB, a
// third would make 300 KB > 256 KB, so dispatch moves to the next worker.
void WorkerPool::dispatch() {
    for (std::size_t index = 0; index < workers_.size() && !undelivered_.empty(); ++index) {
        Worker& worker = workers_[index];
        while (!undelivered_.empty() &&
               (worker.in_flight.empty() ||
                (worker.in_flight.size() < kTasksInFlight &&
                 worker.bytes_in_flight + undelivered_.front().message.size() <= kBytesInFlight))) {
            Pending& next = undelivered_.front();
            next.key.bytes = next.message.size();
            worker.bytes_in_flight += next.key.bytes;
            // The key is in in_flight before the send, so held() names this task if the send fails
            // and lost throws.
            worker.in_flight.push_back(std::move(next.key));
            // The message is moved out before pop_front, which invalidates `next`.
            const std::string message = std::move(next.message);
            undelivered_.pop_front();
            if (!send_all(worker.fd, message.data(), message.size())) lost(index, std::nullopt);
        }
    }
}

// Takes the acknowledgements that have arrived, waiting up to `timeout_ms` for the first.
void WorkerPool::collect(int timeout_ms) {
    // Hang-ups and errors also set revents, so a dead socket goes to receive, where the failed
    // read leads to lost. On EINTR, revents stay 0 and nothing is read.
    std::vector<pollfd> fds;
    for (const Worker& worker : workers_) fds.push_back(pollfd{worker.fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR)
        throw std::runtime_error("Cannot wait for the workers: " + support::errno_text(errno));
    for (std::size_t index = 0; index < fds.size(); ++index)
        if (fds[index].revents != 0) receive(index);
    // Exited workers are looked for only when poll timed out with nothing ready. A worker reaped
    // here gives lost its status, so lost does not reap it again.
    if (ready == 0) {
        for (std::size_t index = 0; index < workers_.size(); ++index) {
            int status = 0;
            if (::waitpid(workers_[index].pid, &status, WNOHANG) == workers_[index].pid) lost(index, status);
        }
    }
}

// A worker serves one task at a time and answers in order, so a done byte always retires the
// oldest in-flight task. A done byte with nothing in flight falls through to the error below.
void WorkerPool::receive(std::size_t index) {
    Worker& worker = workers_[index];
    char status = 0;
    // lost never returns, so a failed read does not reach the status checks.
    if (read_exact(worker.fd, &status, 1) != 1) lost(index, std::nullopt);
    if (static_cast<std::uint8_t>(status) == kDone && !worker.in_flight.empty()) {
        worker.bytes_in_flight -= worker.in_flight.front().bytes;
        worker.in_flight.pop_front();
        return;
    }
    std::uint32_t length = 0;
    std::string text;
    if (static_cast<std::uint8_t>(status) == kFailed &&
        read_exact(worker.fd, reinterpret_cast<char*>(&length), sizeof(length)) == 1) {
        text.resize(length);
        if (read_exact(worker.fd, text.data(), length) != 1) text = "(its error text was cut off)";
    } else {
        text = "an acknowledgement it was not asked for";
    }
    throw std::runtime_error("Worker " + std::to_string(index + 1) + " (pid " + std::to_string(worker.pid) +
                             ") failed while writing " + held(worker) + ": " + text);
}

// The front of in_flight is the task the worker was on, because replies retire tasks in order.
std::string WorkerPool::held(const Worker& worker) const {
    if (worker.in_flight.empty()) return "no task";
    const TaskKey& key = worker.in_flight.front();
    return "cell " + std::to_string(key.cell_index) + ", chain " + key.chain_type + ", split " +
           std::to_string(key.split);
}

// Always throws. pid is set to -1 so that close and stop_all do not wait on this worker again.
void WorkerPool::lost(std::size_t index, std::optional<int> status) {
    Worker& worker = workers_[index];
    const pid_t pid = worker.pid;
    if (!status) status = reap(pid, std::chrono::milliseconds(2000));
    worker.pid = -1;
    throw std::runtime_error("Worker " + std::to_string(index + 1) + " (pid " + std::to_string(pid) +
                             ") was lost: it " + describe_status(*status) + " while holding " + held(worker));
}

// Closing every socket gives each worker end of input, so serve exits with 0. Each worker is then
// given 5 s to end before it is killed. All failures go into one message, and workers_ is cleared
// so the destructor's stop_all has nothing left to do.
void WorkerPool::close() {
    join();
    for (Worker& worker : workers_) {
        ::close(worker.fd);
        worker.fd = -1;
    }
    std::string failures;
    for (std::size_t index = 0; index < workers_.size(); ++index) {
        Worker& worker = workers_[index];
        if (worker.pid <= 0) continue;
        const int status = reap(worker.pid, std::chrono::milliseconds(5000));
        worker.pid = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures += (failures.empty() ? "" : "; ") + std::string("worker ") + std::to_string(index + 1) + " " +
                        describe_status(status);
    }
    workers_.clear();
    if (!failures.empty()) throw std::runtime_error("Workers did not end cleanly: " + failures);
}

// All workers are killed before any is reaped, so none is left running while another is waited on.
// reap with grace 0 then waits for each one to end.
void WorkerPool::stop_all() {
    for (Worker& worker : workers_) {
        if (worker.fd >= 0) ::close(worker.fd);
        worker.fd = -1;
        if (worker.pid > 0) ::kill(worker.pid, SIGKILL);
    }
    for (Worker& worker : workers_) {
        if (worker.pid > 0) reap(worker.pid, std::chrono::milliseconds(0));
        worker.pid = -1;
    }
    workers_.clear();
}

}  // namespace clonefold
