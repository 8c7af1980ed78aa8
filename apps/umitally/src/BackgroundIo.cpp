#include "BackgroundIo.h"

#include <utility>

namespace umitally {

namespace {
constexpr std::size_t kQueuedBlocks = 4;
constexpr std::size_t kBlockBytes = 1 << 20;
}  // namespace

BackgroundLineReader::BackgroundLineReader(support::LineReader reader)
    : channel_(kQueuedBlocks), thread_(&BackgroundLineReader::read, this, std::move(reader)) {}

BackgroundLineReader::~BackgroundLineReader() {
    channel_.stop();
    thread_.join();
}

void BackgroundLineReader::read(support::LineReader reader) {
    try {
        std::string line;
        Lines block;
        while (reader.next(line)) {
            block.text += line;
            block.ends.push_back(block.text.size());
            if (block.text.size() >= kBlockBytes) {
                if (!channel_.put(std::move(block))) return;
                block = Lines{};
            }
        }
        if (!block.ends.empty() && !channel_.put(std::move(block))) return;
        channel_.close();
    } catch (...) {
        channel_.close(std::current_exception());
    }
}

bool BackgroundLineReader::next(std::string_view& line) {
    while (next_line_ == current_.ends.size()) {
        if (!channel_.take(current_)) return false;
        next_line_ = 0;
    }
    const std::size_t start = next_line_ == 0 ? 0 : current_.ends[next_line_ - 1];
    line = std::string_view(current_.text).substr(start, current_.ends[next_line_] - start);
    ++next_line_;
    ++line_number_;
    return true;
}

BackgroundGzipWriter::BackgroundGzipWriter(const std::string& path, int level)
    : out_(path, level), compressor_([this](std::string& block) { out_.write(block); }) {}

void BackgroundGzipWriter::write_line(std::string_view line) {
    pending_ += line;
    pending_ += '\n';
    if (pending_.size() >= kBlockBytes) compressor_.put(std::exchange(pending_, {}));
}

void BackgroundGzipWriter::complete() {
    if (!pending_.empty()) compressor_.put(std::exchange(pending_, {}));
    compressor_.finish();
    out_.complete();
}

void BackgroundGzipWriter::commit() {
    complete();
    out_.commit();
}

}  // namespace umitally
