#pragma once

#include <atomic>
#include <vector>

#include "HandoffQueue.h"

// Consumer loop of a writer thread over a queue of owned pointers: takes up to `bulk` items at a
// time and hands them to `write` (which takes ownership) until `running` is clear and the queue is
// empty. Once `write` has failed, later items are deleted unwritten. Returns whether every write
// succeeded. While the producers run, a take blocks until items arrive (or a short timeout).
template <typename T, typename WriteBatch>
bool drainQueueInBulk(HandoffQueue<T*>& queue, std::atomic<bool>& running, size_t bulk, WriteBatch&& write) {
    moodycamel::ConsumerToken token(queue);
    std::vector<T*> batch;
    bool ok = true;
    auto take = [&](bool wait) {
        batch.resize(bulk);
        batch.resize(wait ? queue.wait_dequeue_bulk_timed(token, batch.begin(), bulk, HANDOFF_QUEUE_WAIT)
                          : queue.try_dequeue_bulk(token, batch.begin(), bulk));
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
        if (running.load()) {
            take(true);
            continue;
        }
        // The producers are done: whatever they queued last is taken now.
        if (!take(false) && queue.size_approx() == 0) {
            break;
        }
    }
    return ok;
}
