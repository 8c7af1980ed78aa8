/*
 * Reads and writes gzip files through zlib. LineReader keeps a buffer of decompressed bytes and a
 * position in it, refilling in 256 KiB chunks. It yields single lines with '\n' or "\r\n"
 * stripped, blocks of whole lines of at least a requested size, or all remaining bytes, and counts
 * lines as they are taken. zlib passes uncompressed input through unchanged, so plain files read
 * as well. GzipWriter compresses into an AtomicFile's descriptor and publishes the file only on
 * commit.
 */
#include "support/GzipLines.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace support {

namespace {
// 256 KiB, used both as zlib's internal buffer size and as the amount each refill asks for.
constexpr std::size_t kChunk = 1 << 18;

std::string gz_error_text(gzFile f) {
    int code = 0;
    const char* text = gzerror(f, &code);
    // Z_ERRNO means a system call failed, so errno holds the reason; otherwise zlib's own message
    // is used.
    return code == Z_ERRNO ? errno_text(errno) : std::string(text ? text : "unknown error");
}
}  // namespace

LineReader::LineReader(std::string path) : path_(std::move(path)) {
    // The "e" flag asks zlib to open the file with close-on-exec.
    gzFile f = gzopen(path_.c_str(), "rbe");
    if (!f) throw std::runtime_error("cannot open " + path_ + ": " + errno_text(errno));
    gzbuffer(f, kChunk);
    file_ = f;
}

LineReader::LineReader(LineReader&& other) noexcept
    : path_(std::move(other.path_)),
      file_(other.file_),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      eof_(other.eof_),
      line_number_(other.line_number_) {
    // The moved-from reader drops the handle, so only one destructor closes it.
    other.file_ = nullptr;
}

LineReader::~LineReader() {
    if (file_) gzclose(static_cast<gzFile>(file_));
}

// Reads up to `size` bytes of `into`'s tail after `old`, trimming `into` to what came; marks the end of the file.
std::size_t LineReader::read_into(std::string& into, std::size_t old, std::size_t size) {
    into.resize(old + size);
    auto f = static_cast<gzFile>(file_);
    const int n = gzread(f, into.data() + old, static_cast<unsigned>(size));
    if (n < 0) {
        into.resize(old);
        throw std::runtime_error("cannot read " + path_ + ": " + gz_error_text(f));
    }
    into.resize(old + static_cast<std::size_t>(n));
    // gzread returns 0 both at end of file and on some errors; gzerror tells the two apart before
    // eof_ is set.
    if (n == 0) {
        int code = Z_OK;
        gzerror(f, &code);
        if (code != Z_OK) throw std::runtime_error("cannot read " + path_ + ": " + gz_error_text(f));
        eof_ = true;
    }
    return static_cast<std::size_t>(n);
}

bool LineReader::fill() {
    if (eof_) return false;
    // Consumed bytes are dropped before refilling, so the buffer holds only the unread tail, such
    // as a partial line, followed by the new chunk.
    buffer_.erase(0, pos_);
    pos_ = 0;
    return read_into(buffer_, buffer_.size(), kChunk) > 0;
}

void LineReader::read_rest(std::string& out) {
    out.append(buffer_, pos_, std::string::npos);
    buffer_.clear();
    pos_ = 0;
    constexpr std::size_t kLeast = 1 << 16;
    constexpr std::size_t kMost = 1 << 30;
    while (!eof_) {
        const std::size_t old = out.size();
        // Grows by at least 64 KiB or by half the current capacity, so large inputs need few
        // reallocations; each read is capped at 1 GiB because gzread takes an unsigned count.
        if (out.capacity() - old < kLeast) out.reserve(std::max(old + kLeast, out.capacity() + out.capacity() / 2));
        read_into(out, old, std::min(out.capacity() - old, kMost));
    }
}

bool LineReader::next(std::string& line) {
    while (true) {
        const auto nl = buffer_.find('\n', pos_);
        if (nl != std::string::npos) {
            std::size_t end = nl;
            // A '\r' just before the newline is dropped, so CRLF lines come out bare.
            if (end > pos_ && buffer_[end - 1] == '\r') --end;
            line.assign(buffer_, pos_, end - pos_);
            pos_ = nl + 1;
            ++line_number_;
            return true;
        }
        if (!fill()) break;
    }
    // At end of file, any text after the last newline is returned as a final line without one.
    if (pos_ >= buffer_.size()) return false;
    std::size_t end = buffer_.size();
    if (buffer_[end - 1] == '\r') --end;
    line.assign(buffer_, pos_, end - pos_);
    pos_ = buffer_.size();
    ++line_number_;
    return true;
}

bool LineReader::next_lines(std::string& block, std::size_t min_bytes) {
    block.clear();
    const auto take = [&](std::size_t end) {  // the lines from pos_ up to and with the line end at `end`
        const auto first = buffer_.begin();
        line_number_ += static_cast<std::size_t>(
            std::count(first + static_cast<std::ptrdiff_t>(pos_), first + static_cast<std::ptrdiff_t>(end) + 1, '\n'));
        block.append(buffer_, pos_, end + 1 - pos_);
        pos_ = end + 1;
    };
    while (true) {
        // The newline search starts at the byte that makes the block at least min_bytes long: with
        // min_bytes 100 and an empty block, the search starts at pos_+99, so the block taken is at
        // least 100 bytes.
        const std::size_t wanted = pos_ + (min_bytes > block.size() ? min_bytes - block.size() - 1 : 0);
        const auto end = wanted < buffer_.size() ? buffer_.find('\n', wanted) : std::string::npos;
        if (end != std::string::npos) {
            take(end);
            return true;
        }
        // Before refilling, the whole lines already buffered are moved into the block; fill can
        // then discard them, and only a partial line is carried over.
        const auto last = buffer_.rfind('\n');
        if (last != std::string::npos && last >= pos_) take(last);
        if (!fill()) break;
    }
    if (pos_ < buffer_.size()) {
        block.append(buffer_, pos_);
        // A final line without a newline is given one, so every block ends with '\n'.
        block += '\n';
        pos_ = buffer_.size();
        ++line_number_;
    }
    return !block.empty();
}

GzipWriter::GzipWriter(std::string path, int level) : file_(std::move(path)) {
    // The AtomicFile flushes its stream and hands the descriptor to zlib, which from then on owns
    // and closes it.
    const int fd = file_.release_fd();
    // The level goes into the mode string; level 6 gives "wb6".
    const std::string mode = "wb" + std::to_string(level);
    gzFile g = gzdopen(fd, mode.c_str());
    if (!g) {
        ::close(fd);
        throw std::runtime_error("cannot start compressing " + file_.temp_path());
    }
    gzbuffer(g, kChunk);
    gz_ = g;
}

GzipWriter::~GzipWriter() {
    if (gz_) gzclose(static_cast<gzFile>(gz_));
}

void GzipWriter::write(std::string_view text) {
    if (!gz_) throw std::logic_error("write after commit of " + file_.path());
    auto g = static_cast<gzFile>(gz_);
    // Empty text is skipped, because gzwrite returns 0 for it and that would read as a failure.
    if (!text.empty() && gzwrite(g, text.data(), static_cast<unsigned>(text.size())) == 0)
        throw std::runtime_error("cannot write " + file_.temp_path() + ": " + gz_error_text(g));
}

void GzipWriter::complete() {
    if (!gz_) return;
    auto g = static_cast<gzFile>(gz_);
    // gz_ is cleared before closing, so neither the destructor nor a second complete closes the
    // handle again.
    gz_ = nullptr;
    errno = 0;
    // gzclose flushes the remaining compressed data; errno is reset first so that a nonzero value
    // afterwards points to a system error.
    if (gzclose(g) != Z_OK)
        throw std::runtime_error("cannot complete " + file_.path() + " (written as " + file_.temp_path() +
                                 "): " + (errno != 0 ? errno_text(errno) : std::string("compression failed")));
}

void GzipWriter::commit() {
    complete();
    // Compression is finished before the rename, so the file is only published once all its data
    // has been written.
    file_.commit();
}

}  // namespace support
