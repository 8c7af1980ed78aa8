#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "QueueHandoff.h"
#include "ReadPairQueueElement.h"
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

// Valid pairs go to the writer as one item per batch: the record texts of the batch one after another, in the
// batch's order (the R1 texts only with paired-end output), and the longest R2 of the batch is noted.
TEST(QueueHandoff, ValidPairsTravelAsOneItemPerBatch) {
    for (const bool pairedEnd : {false, true}) {
        SCOPED_TRACE(pairedEnd ? "paired-end" : "R2 only");
        RecordPairQueue queue(HANDOFF_QUEUE_INITIAL_CAPACITY, 1, 0);
        moodycamel::ProducerToken token(queue);
        resetLongestQueuedR2Length();
        std::vector<ReadPairQueueElement*> batch;
        std::string r1Text, r2Text;
        for (size_t i = 0; i < 3; ++i) {
            auto* element = new ReadPairQueueElement;
            element->r2_name = "read" + std::to_string(i) + "\tCB:Z:7\tMR:Z:ACGTACGT";
            element->r1_sequence = std::string(5 + i, 'A');
            element->r1_quality = std::string(5 + i, 'F');
            element->r2_sequence = std::string(12 - i, 'C');
            element->r2_quality = std::string(12 - i, 'G');
            r2Text += "@" + element->r2_name + "\n" + element->r2_sequence + "\n+\n" + element->r2_quality + "\n";
            if (pairedEnd) {
                r1Text += "@" + element->r2_name + "\n" + element->r1_sequence + "\n+\n" + element->r1_quality + "\n";
            }
            batch.push_back(element);
        }
        prepareValidReadsForWrite(batch, queue, token, pairedEnd);
        EXPECT_TRUE(batch.empty());
        ASSERT_EQ(queue.size_approx(), 1u);
        RecordBlock item;
        ASSERT_TRUE(queue.try_dequeue(item));
        EXPECT_EQ(item.texts.second, r2Text);
        EXPECT_EQ(item.texts.first, r1Text);
        EXPECT_FALSE(item.position.has_value()) << "pairs of a later pass have no place in the input";
        EXPECT_EQ(longestQueuedR2Length(), 12u);
    }
}

// Both the queue's bound and what the writer takes at once are counted in records: a number of items of up to a
// hand-off batch each never carries more records than the bound, and a bound below a batch still lets one through.
TEST(QueueHandoff, ItemCountsHoldTheRecordBounds) {
    for (const unsigned long records : {1ul, 499ul, 500ul, 10000ul, 1000000ul, 10000001ul}) {
        const unsigned long items = validItemsFor(records);
        EXPECT_GE(items, 1u) << records;
        EXPECT_LE(items * HANDOFF_BATCH_SIZE, std::max<unsigned long>(records, HANDOFF_BATCH_SIZE)) << records;
    }
    EXPECT_EQ(validItemsFor(10000), 20u);
}

}  // namespace
