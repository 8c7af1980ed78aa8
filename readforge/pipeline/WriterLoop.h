#pragma once

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Consumer loop of a writer thread over a queue of owned pointers: takes up to `bulk` items at a
// time and hands them to `write` (which takes ownership) until `running` is clear and the queue is
// empty. Once `write` has failed, later items are deleted unwritten. Returns whether every write
// succeeded. An empty take waits briefly instead of spinning.
template <typename T, typename WriteBatch>
bool drainQueueInBulk(moodycamel::ConcurrentQueue<T*>& queue, std::atomic<bool>& running, size_t bulk,
                      WriteBatch&& write) {
    moodycamel::ConsumerToken token(queue);
    std::vector<T*> batch;
    bool ok = true;
    auto take = [&]() {
        batch.resize(bulk);
        batch.resize(queue.try_dequeue_bulk(token, batch.begin(), bulk));
        if (batch.empty()) {
            return false;
        }
        if (ok) {
            ok = write(batch);
        } else {
            for (T* item : batch) {
                delete item;
            }
        }
        return true;
    };
    while (true) {
        if (take() || queue.size_approx() != 0) {
            continue;
        }
        if (!running.load()) {
            // The producers are done: whatever they queued last is taken now.
            if (!take()) {
                break;
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return ok;
}
