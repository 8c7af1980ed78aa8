#pragma once

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/thread_pool.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ChunkPosition.h"
#include "KSeq.h"

namespace fastx_parser {

inline const std::string GZ_READ_ERR_MSG = "Error reading from the FASTA/Q stream.";
inline const std::string QUAL_TRUNCATED_ERR_MSG =
    "Error reading from the FASTA/Q stream, encountered a truncated quality string.";
inline std::string GET_TEST_ERR_MSG(const std::string& tool) {
    return "Please ensure the input fastqs are compressed correctly using: " + tool + " --test";
}

// The R1 (left) and R2 (right) records at the same position of a file pair.
struct ReadPair {
    klibpp::KSeq left;
    klibpp::KSeq right;
};

// A block of records owned by exactly one place at a time; reused for every fill.
template <typename T>
struct ReadChunk {
    explicit ReadChunk(uint64_t size) : records_(size), recordCount_(size) {}
    std::vector<T> records_;
    uint64_t recordCount_;
    ChunkPosition position_;
};

template <typename T>
class FastxParser;

// A queue of owned items between threads. A taker sleeps until an item arrives or its give-up condition holds;
// whoever changes what that condition reads calls wakeAll() afterwards, so that no taker sleeps past it.
template <typename Item>
class Channel {
public:
    void put(Item item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // Takes the oldest item; false, taking nothing, once `giveUp()` holds.
    template <typename GiveUp>
    bool take(Item& item, GiveUp giveUp) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&]() { return giveUp() || !items_.empty(); });
        if (giveUp()) {
            return false;
        }
        item = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    // Takes the oldest item without waiting; false when there is none.
    bool tryTake(Item& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) {
            return false;
        }
        item = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    void wakeAll() {
        { std::lock_guard<std::mutex> lock(mutex_); }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
};

// One consumer's handle on the reader: the chunk it holds.
template <typename T>
class ReadGroup {
public:
    ReadGroup() = default;
    ReadGroup(ReadGroup&&) = default;
    ReadGroup& operator=(ReadGroup&&) = default;

    bool empty() const { return currentChunk_ == nullptr || currentChunk_->recordCount_ == 0; }
    uint64_t size() const { return currentChunk_ ? currentChunk_->recordCount_ : 0; }
    bool holdsChunk() const { return currentChunk_ != nullptr; }
    // The place of the held chunk in the input (only meaningful while a chunk is held).
    ChunkPosition position() const { return currentChunk_ ? currentChunk_->position_ : ChunkPosition{}; }
    std::span<T> records() {
        return currentChunk_ ? std::span<T>(currentChunk_->records_.data(), currentChunk_->recordCount_)
                             : std::span<T>();
    }
    T* begin() { return records().data(); }
    T* end() { return records().data() + size(); }

private:
    friend class FastxParser<T>;
    std::unique_ptr<ReadChunk<T>> currentChunk_;
};

// Reads FASTQ/FASTA files (plain, gzip or BGZF) with several parsing threads and hands their
// records to consumer threads in chunks from a fixed pool. T is ReadPair (left and right file
// lists read in step) or klibpp::KSeq (one list). A thread that waits for a chunk (a parsing thread
// for an empty one, a consumer for a filled one) sleeps until one is handed over.
template <typename T>
class FastxParser {
    static constexpr bool kPaired = std::is_same_v<T, ReadPair>;
    using Chunk = ReadChunk<T>;
    using ChunkPtr = std::unique_ptr<Chunk>;

public:
    FastxParser(std::vector<std::string> leftFiles, std::vector<std::string> rightFiles, uint32_t consumerCount,
                htsThreadPool& threadPool, uint32_t parserCount, uint32_t chunkSize)
        : leftFiles_(std::move(leftFiles)),
          rightFiles_(std::move(rightFiles)),
          threadPool_(threadPool),
          chunkSize_(chunkSize) {
        if (parserCount > leftFiles_.size()) {
            std::cerr << "Can't make user of more parsing threads than file (pairs); setting # of parsing threads to "
                      << leftFiles_.size() << "\n";
        }
        parserCount_ = clampParsers(parserCount, leftFiles_.size());
        chunksAhead_ = std::max<uint64_t>(consumerCount, 1);
        fileComplete_.assign(leftFiles_.size(), false);
        for (uint32_t i = 0; i < leftFiles_.size(); ++i) {
            pendingFiles_.put(i);
        }
        for (uint64_t i = 0; i < 4ULL * consumerCount; ++i) {
            freeChunks_.put(std::make_unique<Chunk>(chunkSize_));
        }
    }

    // Single-read form.
    FastxParser(std::vector<std::string> files, uint32_t consumerCount, htsThreadPool& threadPool, uint32_t parserCount,
                uint32_t chunkSize) requires(!kPaired)
        : FastxParser(std::move(files), {}, consumerCount, threadPool, parserCount, chunkSize) {}

    ~FastxParser() {
        if (active_ || runningParsers_.load() != 0) {
            std::cerr << "\n\nEncountered FastxParser destructor while parser was still marked active (or while "
                         "parsing threads were still active). "
                      << "Be sure to call stop() before letting FastxParser leave scope!\n";
            try {
                stop();
            } catch (const std::exception& e) {
                std::cerr << "\n\nParser encountered exception : " << e.what() << "\n";
                std::exit(-1);
            }
        }
    }

    FastxParser(const FastxParser&) = delete;
    FastxParser& operator=(const FastxParser&) = delete;

    bool start() {
        if (runningParsers_.load() != 0) {
            return false;
        }
        active_ = true;
        if constexpr (kPaired) {
            if (leftFiles_.size() != rightFiles_.size()) {
                throw std::invalid_argument("There should be the same number of files for the left and right reads");
            }
            for (size_t i = 0; i < leftFiles_.size(); ++i) {
                if (leftFiles_[i] == rightFiles_[i]) {
                    throw std::invalid_argument("You provided the same file " + leftFiles_[i] +
                                                " as both a left and right file");
                }
            }
        }
        parserResults_.assign(parserCount_, {0, "Success"});
        parserThreads_.clear();
        for (uint32_t i = 0; i < parserCount_; ++i) {
            runningParsers_.fetch_add(1);
            parserThreads_.push_back(std::make_unique<std::thread>([this, i]() { parserResults_[i] = parse(); }));
        }
        return true;
    }

    // Makes every waiting loop of the reader give up: parsing threads drop what they hold and end,
    // refill returns false. Used before stop() when the run fails, so that nothing waits on
    // consumers that are gone.
    void cancel() {
        cancelled_.store(true);
        freeChunks_.wakeAll();
        filledChunks_.wakeAll();
        wakeTurnWaiters();
    }
    bool cancelled() const { return cancelled_.load(); }

    // True once a parsing thread has ended with an error (stop() then throws its message).
    bool failed() const { return failedParsers_.load() != 0; }

    bool stop() {
        if (!active_) {
            std::cerr << "stop() was called on a FastxParser that was not marked active. Did you remember "
                      << "to call start() on this parser?\n";
            return false;
        }
        for (auto& thread : parserThreads_) {
            if (thread->joinable()) {
                thread->join();
            }
        }
        active_ = false;
        for (const auto& result : parserResults_) {
            if (result.first != 0) {
                throw std::range_error(result.second);
            }
        }
        return true;
    }

    ReadGroup<T> getReadGroup() { return ReadGroup<T>(); }

    // Gives back the group's chunk and waits for the next filled one; false once every parsing thread has
    // ended and no filled chunk is left, or when the reader was cancelled.
    bool refill(ReadGroup<T>& group) {
        finishedWithGroup(group);
        const bool taken = filledChunks_.take(group.currentChunk_,
                                              [this]() { return cancelled_.load() || runningParsers_.load() == 0; });
        if (taken || cancelled_.load()) {
            return taken;
        }
        // Every parsing thread has ended: what they handed over last is still there.
        return filledChunks_.tryTake(group.currentChunk_);
    }

    void finishedWithGroup(ReadGroup<T>& group) {
        if (group.currentChunk_) {
            freeChunks_.put(std::move(group.currentChunk_));
            group.currentChunk_.reset();
        }
    }

    uint32_t parserCount() const { return parserCount_; }

    // Records (pairs) read from the files that were read to their end.
    uint64_t recordCount() const { return recordsRead_.load(); }

    // The input file names, for messages.
    std::string fileList() const {
        std::string list;
        for (size_t i = 0; i < leftFiles_.size(); ++i) {
            list += (i == 0 ? "" : ", ") + leftFiles_[i];
            if constexpr (kPaired) {
                list += ", " + rightFiles_[i];
            }
        }
        return list;
    }

private:
    using Result = std::pair<int, std::string>;

    static uint32_t clampParsers(uint32_t requested, size_t files) {
        return static_cast<uint32_t>(std::min<size_t>(requested, files));
    }

    static std::string baseName(const std::string& path) {
        const size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    std::string fileNames(uint32_t index) const {
        std::string names = " " + baseName(leftFiles_[index]);
        if constexpr (kPaired) {
            names += " " + baseName(rightFiles_[index]);
        }
        return names;
    }

    // Waits for a free chunk; false when the reader was cancelled.
    bool takeFreeChunk(ChunkPtr& chunk) {
        return freeChunks_.take(chunk, [this]() { return cancelled_.load(); });
    }

    // Hands a filled chunk to the consumers; false when the reader was cancelled.
    bool handOver(ChunkPtr& chunk) {
        if (cancelled_.load()) {
            return false;
        }
        filledChunks_.put(std::move(chunk));
        return true;
    }

    // Consumers that put the chunks back in input order must hold the chunks of a later file until every earlier
    // one is complete. So that they hold a few only, a parsing thread that has handed over `handed` chunks of file
    // `index` waits, holding no chunk, until every earlier file is complete or it may hand over more; false when
    // the reader was cancelled or a parsing thread failed (an earlier file may then never complete).
    bool awaitTurn(uint32_t index, uint64_t handed) {
        std::unique_lock<std::mutex> lock(turnMutex_);
        turnChanged_.wait(lock, [&]() {
            return cancelled_.load() || failedParsers_.load() != 0 || firstIncomplete_ >= index ||
                   handed < chunksAhead_;
        });
        return !cancelled_.load() && failedParsers_.load() == 0;
    }

    // Records that the last chunk of file `index` was handed over.
    void markComplete(uint32_t index) {
        {
            std::lock_guard<std::mutex> lock(turnMutex_);
            fileComplete_[index] = true;
            while (firstIncomplete_ < fileComplete_.size() && fileComplete_[firstIncomplete_]) {
                ++firstIncomplete_;
            }
        }
        turnChanged_.notify_all();
    }

    void wakeTurnWaiters() {
        { std::lock_guard<std::mutex> lock(turnMutex_); }
        turnChanged_.notify_all();
    }

    // Owns the BGZF handles of one work item.
    struct Inputs {
        BGZF* handles[2] = {nullptr, nullptr};
        ~Inputs() {
            for (BGZF* handle : handles) {
                if (handle != nullptr) {
                    bgzf_close(handle);
                }
            }
        }
    };

    static constexpr int kCancelled = 1;

    // Body of a parsing thread: reads whole files (pairs) until none is left, the reader is
    // cancelled or an input fails. The running count drops after the thread's last hand-over.
    Result parse() {
        uint32_t index = 0;
        Result result{0, "Success"};
        while (!cancelled_.load() && pendingFiles_.tryTake(index)) {
            result = parseItem(index);
            if (result.first != 0) {
                break;
            }
        }
        if (result.first != 0 && result.first != kCancelled) {
            failedParsers_.fetch_add(1);
            wakeTurnWaiters();
        }
        runningParsers_.fetch_sub(1);
        filledChunks_.wakeAll();
        if (result.first == kCancelled) {
            result = {0, "Success"};
        }
        return result;
    }

    Result parseItem(uint32_t index) {
        ChunkPtr chunk;
        if (!takeFreeChunk(chunk)) {
            return {kCancelled, "Cancelled"};
        }
        // A chunk comes back from the consumers with the count of its last fill: it is filled to its size again.
        uint64_t want = chunk->records_.size();
        constexpr size_t kStreams = kPaired ? 2 : 1;
        const std::string* paths[2] = {&leftFiles_[index], kPaired ? &rightFiles_[index] : nullptr};
        Inputs inputs;
        std::string tool = "gzip";
        for (size_t s = 0; s < kStreams; ++s) {
            inputs.handles[s] = klibpp::openBgzfInput(*paths[s]);
            if (inputs.handles[s] == nullptr) {
                return {-1, "Failed to open the input file " + *paths[s]};
            }
        }
        if (threadPool_.pool != nullptr) {
            for (size_t s = 0; s < kStreams; ++s) {
                if (bgzf_compression(inputs.handles[s]) == 2) {
                    tool = "bgzip";
                    bgzf_thread_pool(inputs.handles[s], threadPool_.pool, threadPool_.qsize);
                }
            }
        }
        klibpp::KStream left(inputs.handles[0], bgzf_read);
        left.requireFastq();
        std::unique_ptr<klibpp::KStream> right;
        if constexpr (kPaired) {
            right = std::make_unique<klibpp::KStream>(inputs.handles[1], bgzf_read);
            right->requireFastq();
        }
        uint64_t n = 0;
        uint64_t sequence = 0;
        chunk->position_ = {index, sequence, false};
        while (true) {
            bool good;
            if constexpr (kPaired) {
                ReadPair& slot = chunk->records_[n];
                good = (left >> slot.left) && (*right >> slot.right);
            } else {
                good = static_cast<bool>(left >> chunk->records_[n]);
            }
            if (!good) {
                break;
            }
            if (++n == want) {
                chunk->recordCount_ = n;
                if (!handOver(chunk) || !awaitTurn(index, sequence + 1) || !takeFreeChunk(chunk)) {
                    return {kCancelled, "Cancelled"};
                }
                n = 0;
                want = chunk->records_.size();
                chunk->position_ = {index, ++sequence, false};
            }
        }
        if (right) {
            readToEnd(left.fail() ? *right : left);
        }
        const Result failure = streamFailure(index, tool, left, right.get());
        if (failure.first != 0) {
            return failure;
        }
        recordsRead_.fetch_add(left.recordCount());
        // The file's last chunk goes out even when empty: it tells the consumers that the file is complete.
        chunk->recordCount_ = n;
        chunk->position_.last = true;
        if (!handOver(chunk)) {
            return {kCancelled, "Cancelled"};
        }
        markComplete(index);
        return {0, "Success"};
    }

    // Reads the records left in the mate that has not ended yet, to count them.
    static void readToEnd(klibpp::KStream& stream) {
        klibpp::KSeq record;
        while (stream >> record) {
        }
    }

    // The error of a file (pair) whose reading stopped: a damaged input, a break in the FASTQ
    // framing, or mates with different numbers of records; {0, ""} when both ended together.
    Result streamFailure(uint32_t index, const std::string& tool, const klibpp::KStream& left,
                         const klibpp::KStream* right) const {
        const std::pair<const klibpp::KStream*, const std::string*> streams[2] = {
            {&left, &leftFiles_[index]}, {right, right ? &rightFiles_[index] : nullptr}};
        // Name the file whose compressed stream is damaged or cut short, not its mate.
        std::string damaged;
        for (const auto& [stream, path] : streams) {
            if (stream != nullptr && stream->readError()) {
                damaged += "\n" + *path + ": the compressed data is damaged or cut short";
            }
        }
        if (!damaged.empty()) {
            return {-3, GZ_READ_ERR_MSG + damaged + "\n" + GET_TEST_ERR_MSG(tool)};
        }
        for (const auto& [stream, path] : streams) {
            if (stream != nullptr && stream->truncatedQuality()) {
                return {-2, QUAL_TRUNCATED_ERR_MSG + "\n" + GET_TEST_ERR_MSG(tool) + fileNames(index) + "\n" + *path +
                                ": " + stream->failureDetail()};
            }
            if (stream != nullptr && stream->badFraming()) {
                return {-4, "The input is not laid out as FASTQ records: " + *path + ": " + stream->failureDetail()};
            }
        }
        if (right != nullptr && left.recordCount() != right->recordCount()) {
            return {-5, "The read files of a pair end apart: " + leftFiles_[index] + " has " +
                            std::to_string(left.recordCount()) + " records, " + rightFiles_[index] + " has " +
                            std::to_string(right->recordCount())};
        }
        return {0, ""};
    }

    std::vector<std::string> leftFiles_;
    std::vector<std::string> rightFiles_;
    uint32_t parserCount_ = 0;
    std::atomic<uint32_t> runningParsers_{0};
    htsThreadPool threadPool_;
    std::vector<std::unique_ptr<std::thread>> parserThreads_;
    std::vector<Result> parserResults_;
    uint64_t chunkSize_;
    Channel<ChunkPtr> filledChunks_;
    Channel<ChunkPtr> freeChunks_;
    Channel<uint32_t> pendingFiles_;
    bool active_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<uint32_t> failedParsers_{0};
    std::atomic<uint64_t> recordsRead_{0};
    // Files whose last chunk was handed over, the first of those that is not, and the chunks a later file may hand
    // over before it.
    std::mutex turnMutex_;
    std::condition_variable turnChanged_;
    std::vector<bool> fileComplete_;
    uint32_t firstIncomplete_ = 0;
    uint64_t chunksAhead_ = 1;
};

}  // namespace fastx_parser
