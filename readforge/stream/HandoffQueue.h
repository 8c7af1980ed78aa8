#pragma once

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <chrono>
#include <cstddef>

// The queues between the annotation threads and the writers. Consumers block on them (with a short
// timeout, so that they also notice when the producers are done) instead of polling.
template <typename T>
using HandoffQueue = moodycamel::BlockingConcurrentQueue<T>;

// Items a queue holds before its first growth. The queues start small and grow in blocks as items
// arrive; the enqueue limits of the hand-off bound how far.
inline constexpr size_t HANDOFF_QUEUE_INITIAL_CAPACITY = 4096;

// Longest wait of a consumer for items before it looks at the producers' state again.
inline constexpr std::chrono::milliseconds HANDOFF_QUEUE_WAIT{5};
