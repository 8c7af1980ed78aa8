#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/GzipLines.h"

// Decompression of the input and compression of the outputs on threads of their own, so that the
// pass over the table is not held up by zlib. The bytes read and written are those of a plain
// sequential reader and writer.
namespace umitally {

// Bounded queue of blocks between one producer and one consumer. Either side can end it: the
// producer by closing it (after the last block) or failing it, the consumer by stopping it.
template <typename Block>
class BlockChannel {
public:
    explicit BlockChannel(std::size_t capacity) : capacity_(capacity) {}

    // False when the consumer has stopped.
    bool put(Block block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || blocks_.size() < capacity_; });
        if (stopped_) return false;
        blocks_.push_back(std::move(block));
        changed_.notify_all();
        return true;
    }
    // False at the end of the blocks or once stopped; rethrows the producer's failure.
    bool take(Block& block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !blocks_.empty() || closed_ || stopped_; });
        if (stopped_) return false;
        if (!blocks_.empty()) {
            block = std::move(blocks_.front());
            blocks_.pop_front();
            changed_.notify_all();
            return true;
        }
        if (failure_) std::rethrow_exception(failure_);
        return false;
    }
    void close(std::exception_ptr failure = nullptr) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        failure_ = failure;
        changed_.notify_all();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    // A block the consumer is done with, kept for the producer to fill again: large blocks that
    // are freed and allocated anew cost more in page faults than the work done on them.
    void give_back(Block block) {
        std::lock_guard lock(mutex_);
        if (spares_.size() <= capacity_) spares_.push_back(std::move(block));
    }
    // A block given back, when there is one.
    bool spare(Block& block) {
        std::lock_guard lock(mutex_);
        if (spares_.empty()) return false;
        block = std::move(spares_.back());
        spares_.pop_back();
        return true;
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> blocks_;
    std::vector<Block> spares_;
    bool closed_ = false, stopped_ = false;
    std::exception_ptr failure_;
};

// Hands blocks to a function that runs on a thread of its own. A failure of the function ends the
// thread and is rethrown to the producer at its next put() or at finish(). With `recycle`, consumed
// blocks come back through spare().
template <typename Block>
class BackgroundConsumer {
public:
    explicit BackgroundConsumer(std::function<void(Block&)> consume, std::size_t capacity = 4, bool recycle = false)
        : consume_(std::move(consume)),
          recycle_(recycle),
          channel_(capacity),
          thread_(&BackgroundConsumer::run, this) {}
    // Without a finish() the blocks still queued are dropped.
    ~BackgroundConsumer() {
        channel_.stop();
        if (thread_.joinable()) thread_.join();
    }
    BackgroundConsumer(const BackgroundConsumer&) = delete;
    BackgroundConsumer& operator=(const BackgroundConsumer&) = delete;

    void put(Block block) {
        if (!channel_.put(std::move(block))) finish();
    }
    // Waits until every block is consumed; rethrows the function's failure.
    void finish() {
        channel_.close();
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(failure_);
    }
    // A consumed block to fill again, when there is one (only with `recycle`).
    bool spare(Block& block) { return channel_.spare(block); }

private:
    void run() {
        try {
            Block block;
            while (channel_.take(block)) {
                consume_(block);
                if (recycle_) channel_.give_back(std::move(block));
            }
        } catch (...) {
            failure_ = std::current_exception();
            channel_.stop();
        }
    }

    std::function<void(Block&)> consume_;
    const bool recycle_;
    BlockChannel<Block> channel_;
    std::exception_ptr failure_;  // read by the producer only after the thread has ended
    std::thread thread_;
};

// Lines of a gzip (or plain) text file, decompressed and split ahead on a reader thread.
class BackgroundLineReader {
public:
    explicit BackgroundLineReader(support::LineReader reader);
    ~BackgroundLineReader();
    BackgroundLineReader(const BackgroundLineReader&) = delete;
    BackgroundLineReader& operator=(const BackgroundLineReader&) = delete;

    // The next line (without its line end), valid until the next call; false at the end.
    // Rethrows a failure of the reading.
    bool next(std::string_view& line);
    std::uint64_t line_number() const { return line_number_; }

private:
    void read(support::LineReader reader);

    // Blocks of whole lines, each ended by "\n".
    BlockChannel<std::string> channel_;
    std::string current_;
    std::size_t next_line_ = 0;  // offset in current_
    std::uint64_t line_number_ = 0;
    std::thread thread_;
};

// Gzip text written through a compressing thread; commit() completes the file as
// support::GzipWriter does, and without a commit nothing is left.
class BackgroundGzipWriter {
public:
    BackgroundGzipWriter(const std::string& path, int level);

    void write_line(std::string_view line);
    // The fields joined by ",", as one line.
    void write_fields(std::initializer_list<std::string_view> fields);
    // Hands what is pending to the compressing thread, which then completes the file, without
    // waiting for it: several files can be completed at once. No line may follow.
    void end();
    // Ends the file when not done yet and waits until it is complete under its temporary name;
    // rethrows a failure of the writing.
    void complete();
    // Completes (when not done yet) and renames the file.
    void commit();
    const std::string& temp_path() const { return out_.temp_path(); }

private:
    void hand_over();

    support::GzipWriter out_;
    std::string pending_;
    bool ended_ = false;
    BackgroundConsumer<std::string> compressor_;
};

}  // namespace umitally
