#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "QueueHandoff.h"
#include "WriterLoop.h"

namespace {

// Producers far faster than the one consumer: the queue, started small, grows only as far as the
// enqueue limit lets it, hands over every item once, and the run ends.
TEST(QueueHandoff, SmallQueueGrowsBoundedUnderASlowConsumer) {
    constexpr size_t PRODUCERS = 4;
    constexpr size_t ITEMS_PER_PRODUCER = 40000;
    constexpr size_t BATCH = 500;
    constexpr unsigned long LIMIT = 20000;
    HandoffQueue<uint64_t*> queue(HANDOFF_QUEUE_INITIAL_CAPACITY, PRODUCERS, 0);
    std::atomic<bool> running{true};
    std::atomic<size_t> largest{0};
    std::vector<uint64_t> seen(PRODUCERS * ITEMS_PER_PRODUCER, 0);

    auto consume = std::async(std::launch::async, [&]() {
        return drainQueueInBulk<uint64_t>(queue, running, 1000, [&](std::vector<uint64_t*>& batch) {
            for (uint64_t* item : batch) {
                ++seen[*item];
                delete item;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        });
    });
    std::vector<std::thread> producers;
    for (size_t p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p]() {
            moodycamel::ProducerToken token(queue);
            std::vector<uint64_t*> batch;
            for (size_t i = 0; i < ITEMS_PER_PRODUCER; ++i) {
                batch.push_back(new uint64_t(p * ITEMS_PER_PRODUCER + i));
                if (batch.size() == BATCH || i + 1 == ITEMS_PER_PRODUCER) {
                    enqueueItems(queue, token, batch, LIMIT, 60.0, true);
                    size_t now = queue.size_approx();
                    size_t before = largest.load();
                    while (now > before && !largest.compare_exchange_weak(before, now)) {
                    }
                }
            }
        });
    }
    for (std::thread& producer : producers) producer.join();
    running = false;
    ASSERT_EQ(consume.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the consumer never ended";
    EXPECT_TRUE(consume.get());
    EXPECT_LE(largest.load(), LIMIT + PRODUCERS * BATCH);
    EXPECT_GT(largest.load(), static_cast<size_t>(HANDOFF_QUEUE_INITIAL_CAPACITY)) << "the queue never had to grow";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
    EXPECT_EQ(queue.size_approx(), 0u);
}

}  // namespace
