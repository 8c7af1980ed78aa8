#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clonefold/Clonefold.h"

namespace clonefold {

// Worker processes that write split tasks. Each worker is forked at construction and talks to the
// producer over its own socket: length-prefixed tasks in, one acknowledgement (or the worker's
// error text) out per task. A worker ends at the end of its input. A lost worker, a worker's error
// or a worker that cannot be reached ends the waiting call with std::runtime_error naming it and
// the task it held. Every worker is stopped and reaped when the pool goes, on every path.
class WorkerPool final : public TaskQueue {
public:
    using Writer = std::function<void(const SplitTask&)>;

    // Forks `workers` processes; must be called while the process has one thread.
    WorkerPool(int workers, Writer writer);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void put(const SplitTask& task) override;
    void wait_while_undelivered_above(std::size_t limit) override;
    void join() override;
    // Joins, ends the workers and reaps them; throws when one of them did not end cleanly.
    void close();

    std::vector<pid_t> pids() const;

private:
    struct TaskKey {
        std::uint32_t cell_index;
        std::string chain_type;
        std::uint32_t split;
        std::size_t bytes;  // of its message
    };
    struct Worker {
        pid_t pid = -1;
        int fd = -1;
        std::deque<TaskKey> in_flight;
        std::size_t bytes_in_flight = 0;
    };
    struct Pending {
        std::string message;
        TaskKey key;
    };

    void start_worker(const Writer& writer);
    void dispatch();
    void collect(int timeout_ms);
    void receive(std::size_t index);
    [[noreturn]] void lost(std::size_t index, std::optional<int> status);
    std::string held(const Worker& worker) const;
    bool idle() const;
    void stop_all();

    std::vector<Worker> workers_;
    std::deque<Pending> undelivered_;
};

}  // namespace clonefold
