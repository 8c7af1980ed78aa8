#include "BackgroundIo.h"

#include <stdexcept>
#include <utility>

namespace umitally {

namespace {
// Blocks stay below the allocator's threshold for mapping fresh pages, and few enough of them are
// in flight that they are reused: a block of fresh pages costs more in page faults than the work
// done on it.
constexpr std::size_t kQueuedBlocks = 8;
constexpr std::size_t kBlockBytes = 60 << 10;
// Room for the line that takes a block past kBlockBytes.
constexpr std::size_t kSlack = 4 << 10;
}  // namespace

BackgroundLineReader::BackgroundLineReader(support::LineReader reader)
    : channel_(kQueuedBlocks), thread_(&BackgroundLineReader::read, this, std::move(reader)) {}

BackgroundLineReader::~BackgroundLineReader() {
    channel_.stop();
    thread_.join();
}

void BackgroundLineReader::read(support::LineReader reader) {
    try {
        std::string block;
        while (true) {
            channel_.spare(block);
            block.reserve(kBlockBytes + kSlack);
            if (!reader.next_lines(block, kBlockBytes)) break;
            if (!channel_.put(std::move(block))) return;
            block = std::string();
        }
        channel_.close();
    } catch (...) {
        channel_.close(std::current_exception());
    }
}

bool BackgroundLineReader::next(std::string_view& line) {
    if (next_line_ == current_.size()) {
        channel_.give_back(std::move(current_));
        current_ = std::string();
        if (!channel_.take(current_)) return false;
        next_line_ = 0;
    }
    const std::size_t end = current_.find('\n', next_line_);
    std::size_t length = end - next_line_;
    if (length > 0 && current_[end - 1] == '\r') --length;
    line = std::string_view(current_).substr(next_line_, length);
    next_line_ = end + 1;
    ++line_number_;
    return true;
}

BackgroundGzipWriter::BackgroundGzipWriter(const std::string& path, int level)
    : out_(path, level),
      // An empty block ends the file: lines come in non-empty blocks.
      compressor_([this](std::string& block) { block.empty() ? out_.complete() : out_.write(block); }, kQueuedBlocks,
                  true) {
    pending_.reserve(kBlockBytes + kSlack);
}

void BackgroundGzipWriter::write_line(std::string_view line) {
    pending_ += line;
    pending_ += '\n';
    if (pending_.size() >= kBlockBytes) hand_over();
}

void BackgroundGzipWriter::write_fields(std::initializer_list<std::string_view> fields) {
    for (const std::string_view field : fields) {
        pending_ += field;
        pending_ += ',';
    }
    if (fields.size() != 0) pending_.pop_back();
    pending_ += '\n';
    if (pending_.size() >= kBlockBytes) hand_over();
}

void BackgroundGzipWriter::hand_over() {
    compressor_.put(std::move(pending_));
    pending_ = std::string();
    if (compressor_.spare(pending_))
        pending_.clear();
    else
        pending_.reserve(kBlockBytes + kSlack);
}

void BackgroundGzipWriter::end() {
    if (ended_) throw std::logic_error("the end of a gzip file handed on twice");
    ended_ = true;
    if (!pending_.empty()) compressor_.put(std::move(pending_));
    pending_ = std::string();
    compressor_.put(std::string());
}

void BackgroundGzipWriter::complete() {
    if (!ended_) end();
    compressor_.finish();
}

void BackgroundGzipWriter::commit() {
    complete();
    out_.commit();
}

}  // namespace umitally
