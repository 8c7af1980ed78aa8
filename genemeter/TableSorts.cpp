#include "TableSorts.h"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/thread_pool.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "FileDescriptor.h"
#include "GenemeterState.h"
#include "Interruption.h"
#include "WriteFailure.h"

namespace {

constexpr size_t MAX_KEYS = 4;
constexpr size_t READ_BLOCK = size_t{4} << 20;
constexpr size_t MIN_READ = size_t{4} << 10;
constexpr size_t OUTPUT_BLOCK = size_t{1} << 20;
// A sort needs some memory to work at all.
constexpr uint64_t SMALLEST_MEMORY = uint64_t{1} << 20;
// Compression level 4: on valid-read tables within a few tenths of a percent of the size that the
// default level 6 gives, in less than half its time.
constexpr const char* TABLE_COMPRESSION_MODE = "w4";
// Below this many lines one thread sorts a chunk alone.
constexpr size_t PARALLEL_SORT_LINES = size_t{1} << 16;

// One line of a chunk held in memory, with the offsets of its key fields.
struct KeyedLine {
    const char* text;
    // The first 8 bytes of the first key, big-endian, zeros after its end: lines whose prefixes
    // differ are in the order of their prefixes.
    uint64_t prefix;
    uint32_t length;
    std::array<uint32_t, MAX_KEYS> keyStart;
    std::array<uint32_t, MAX_KEYS> keyLength;
};

// Byte order of two texts of `length` bytes: negative, 0 or positive. Inline, as keys are short.
inline int compareBytes(const char* a, const char* b, size_t length) {
    for (; length >= 8; a += 8, b += 8, length -= 8) {
        uint64_t x = 0, y = 0;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; length > 0; ++a, ++b, --length) {
        if (*a != *b) return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
    }
    return 0;
}

class LineOrder {
public:
    explicit LineOrder(const TableKeys& keys) : _keys(keys) {
        if (keys.size() > MAX_KEYS) throw std::invalid_argument("A table is sorted by at most four fields");
        for (unsigned field : keys) {
            if (field == 0) throw std::invalid_argument("Table fields are numbered from 1");
            _lastField = std::max(_lastField, field);
        }
    }

    KeyedLine index(const char* text, size_t length) const {
        if (length > UINT32_MAX) throw std::runtime_error("A table line is longer than 4 GiB");
        KeyedLine line{text, 0, static_cast<uint32_t>(length), {}, {}};
        std::array<uint32_t, 16> fieldStart{};  // fieldStart[f]: start of field f (1-based)
        std::vector<uint32_t> many;
        uint32_t* start = fieldStart.data();
        if (_lastField >= fieldStart.size()) {
            many.resize(_lastField + 1);
            start = many.data();
        }
        uint32_t position = 0;
        start[1] = 0;
        for (unsigned field = 2; field <= _lastField; ++field) {
            if (position < length) {
                const void* comma = std::memchr(text + position, ',', length - position);
                position =
                    comma == nullptr ? line.length : static_cast<uint32_t>(static_cast<const char*>(comma) - text) + 1;
            }
            start[field] = position;
        }
        for (size_t k = 0; k < _keys.size(); ++k) {
            const uint32_t keyStart = start[_keys[k]];
            const void* comma = std::memchr(text + keyStart, ',', length - keyStart);
            line.keyStart[k] = keyStart;
            line.keyLength[k] =
                (comma == nullptr ? line.length : static_cast<uint32_t>(static_cast<const char*>(comma) - text)) -
                keyStart;
        }
        if (!_keys.empty()) {
            const auto* key = reinterpret_cast<const unsigned char*>(text) + line.keyStart[0];
            for (uint32_t i = 0; i < 8; ++i) line.prefix = line.prefix << 8 | (i < line.keyLength[0] ? key[i] : 0);
        }
        return line;
    }

    bool operator()(const KeyedLine& a, const KeyedLine& b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        for (size_t k = 0; k < _keys.size(); ++k) {
            const uint32_t aLength = a.keyLength[k], bLength = b.keyLength[k];
            const int order = compareBytes(a.text + a.keyStart[k], b.text + b.keyStart[k], std::min(aLength, bLength));
            if (order != 0) return order < 0;
            if (aLength != bLength) return aLength < bLength;
        }
        const int order = compareBytes(a.text, b.text, std::min(a.length, b.length));
        return order != 0 ? order < 0 : a.length < b.length;
    }

private:
    TableKeys _keys;
    unsigned _lastField = 1;
};

// Thrown in a table's worker once another table has failed.
struct Stopped {};

void removeQuietly(const std::string& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
}

std::runtime_error cannotRead(const std::string& path, int error) {
    return std::runtime_error("Cannot read " + path + ": " + std::strerror(error != 0 ? error : EIO));
}

// Reads `length` bytes at most; fewer only at the end of the file. Throws naming `path`.
size_t readSome(int fd, char* into, size_t length, const std::string& path) {
    while (true) {
        const ssize_t got = ::read(fd, into, length);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw cannotRead(path, errno);
    }
}

void writeAll(int fd, const char* data, size_t length, const std::string& path) {
    while (length > 0) {
        const ssize_t put = ::write(fd, data, length);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(cannotWriteMessage(path, errno));
        }
        data += put;
        length -= static_cast<size_t>(put);
    }
}

// Lines of a table read into one block of memory: their text from the beginning of the block, their
// index from its end, so that the two together never take more than the block.
struct Chunk {
    std::unique_ptr<char[]> block;
    KeyedLine* first = nullptr;  // the index: first to end
    KeyedLine* end = nullptr;
    bool last = false;  // the table ends with this chunk
    size_t size() const { return static_cast<size_t>(end - first); }
};

// Reads a table chunk by chunk, each as many whole lines as the memory holds.
class TableReader {
public:
    TableReader(const std::string& path, const LineOrder& order, uint64_t memory)
        : _path(path), _order(order), _fd(open(path)) {
        struct stat status {};
        if (::fstat(_fd.get(), &status) != 0) throw cannotRead(path, errno);
        // A table whose lines hold 16 bytes or more on average fits a block this large whole.
        const uint64_t size = static_cast<uint64_t>(status.st_size) + 1;
        const uint64_t whole = size + size / 16 * sizeof(KeyedLine) + MIN_READ * (1 + sizeof(KeyedLine));
        _blockSize = static_cast<size_t>(std::min(std::max(memory, SMALLEST_MEMORY), whole));
    }

    Chunk next() {
        size_t blockSize = std::max(_blockSize, 2 * _carry.size() + MIN_READ * (1 + sizeof(KeyedLine)));
        Chunk chunk;
        chunk.block.reset(new char[blockSize]);
        char* text = chunk.block.get();
        std::memcpy(text, _carry.data(), _carry.size());
        size_t used = _carry.size(), lineStart = 0, scanned = 0;
        _carry.clear();
        // Index entries are made below `end` downwards; the block stays aligned for them.
        chunk.end = chunk.first =
            reinterpret_cast<KeyedLine*>(text + blockSize / alignof(KeyedLine) * alignof(KeyedLine));
        while (true) {
            const size_t free = static_cast<size_t>(reinterpret_cast<char*>(chunk.first) - (text + used));
            // Room for what is read and, should every line be one byte, an index entry for each.
            const size_t wanted = std::min(READ_BLOCK, free / (1 + sizeof(KeyedLine)));
            if (wanted < MIN_READ) {
                if (chunk.first != chunk.end) break;  // the block is full
                // Not one whole line yet: a line longer than the block. Grow it; nothing points into it.
                const size_t larger = blockSize * 2;
                std::unique_ptr<char[]> grown(new char[larger]);
                std::memcpy(grown.get(), text, used);
                chunk.block = std::move(grown);
                blockSize = larger;
                text = chunk.block.get();
                chunk.end = chunk.first =
                    reinterpret_cast<KeyedLine*>(text + blockSize / alignof(KeyedLine) * alignof(KeyedLine));
                continue;
            }
            const size_t got = readSome(_fd.get(), text + used, wanted, _path);
            if (got == 0) {
                chunk.last = true;
                break;
            }
            used += got;
            while (const void* feed = std::memchr(text + scanned, '\n', used - scanned)) {
                const size_t at = static_cast<size_t>(static_cast<const char*>(feed) - text);
                *--chunk.first = _order.index(text + lineStart, at - lineStart);
                lineStart = scanned = at + 1;
            }
            scanned = used;
        }
        if (chunk.last && lineStart < used) {
            *--chunk.first = _order.index(text + lineStart, used - lineStart);  // no line feed at the end
            lineStart = used;
        }
        _carry.assign(text + lineStart, used - lineStart);
        return chunk;
    }

private:
    static int open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw cannotRead(path, errno);
        return fd;
    }

    std::string _path;
    const LineOrder& _order;
    FileDescriptor _fd;
    size_t _blockSize = 0;
    std::string _carry;  // the beginning of a line that the last chunk could not hold whole
};

// Where merged lines go: each is written followed by a line feed.
class LineSink {
public:
    virtual ~LineSink() = default;
    void write(const KeyedLine& line) {
        _buffer.append(line.text, line.length);
        _buffer.push_back('\n');
        if (_buffer.size() >= OUTPUT_BLOCK) flush();
    }
    void flush() {
        if (_buffer.empty()) return;
        put(_buffer.data(), _buffer.size());
        _buffer.clear();
    }

protected:
    virtual void put(const char* data, size_t length) = 0;

private:
    std::string _buffer;
};

// The compressed table: gzip members made by the shared thread pool.
class GzipTable : public LineSink {
public:
    GzipTable(std::string path, hts_tpool* pool, const std::atomic<bool>& stop) : _path(std::move(path)), _stop(stop) {
        int error = 0;
        // Made only while no stop signal is being handled, whose clean-up would miss it.
        interruption::createRegistered([&]() {
            errno = 0;
            _file = bgzf_open(_path.c_str(), TABLE_COMPRESSION_MODE);
            error = errno;
        });
        if (_file == nullptr) throw std::runtime_error(cannotWriteMessage(_path, error));
        if (pool != nullptr && bgzf_thread_pool(_file, pool, 0) != 0) {
            throw std::runtime_error("Cannot start the compression of " + _path);
        }
    }
    ~GzipTable() override {
        if (_file != nullptr) bgzf_close(_file);
        if (!_complete) removeQuietly(_path);
    }
    GzipTable(const GzipTable&) = delete;
    GzipTable& operator=(const GzipTable&) = delete;

    void close() {
        flush();
        const int error = closeBgzf(_file);
        _file = nullptr;
        if (error != 0) throw std::runtime_error(cannotWriteMessage(_path, error));
        _complete = true;
    }

private:
    void put(const char* data, size_t length) override {
        if (_stop) throw Stopped{};
        errno = 0;
        if (bgzf_write(_file, data, length) < 0) {
            const int kept = bgzfWriteError(_file);
            throw std::runtime_error(cannotWriteMessage(_path, kept != 0 ? kept : errno));
        }
    }

    std::string _path;
    const std::atomic<bool>& _stop;
    BGZF* _file = nullptr;
    bool _complete = false;
};

// The scratch file of a table's sorted runs, removed at the end of its scope.
class SpillFile : public LineSink {
public:
    explicit SpillFile(std::string path) : _path(std::move(path)), _fd(create(_path)) {}
    ~SpillFile() override { removeQuietly(_path); }

    void endRun() {
        flush();
        _runs.emplace_back(_runStart, _size);
        _runStart = _size;
    }
    const std::vector<std::pair<uint64_t, uint64_t>>& runs() const { return _runs; }
    int fd() const { return _fd.get(); }
    const std::string& path() const { return _path; }

private:
    // Made only while no stop signal is being handled, whose clean-up would miss it.
    static int create(const std::string& path) {
        int fd = -1, error = 0;
        interruption::createRegistered([&]() {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            error = errno;
        });
        if (fd < 0) throw std::runtime_error(cannotWriteMessage(path, error));
        return fd;
    }

    void put(const char* data, size_t length) override {
        writeAll(_fd.get(), data, length, _path);
        _size += length;
    }

    std::string _path;
    FileDescriptor _fd;
    uint64_t _size = 0, _runStart = 0;
    std::vector<std::pair<uint64_t, uint64_t>> _runs;  // [begin, end) of each run
};

// Reads one sorted run of a spill file line by line.
class RunReader {
public:
    RunReader(const SpillFile& spill, std::pair<uint64_t, uint64_t> run, const LineOrder& order, size_t buffer)
        : _spill(spill), _position(run.first), _end(run.second), _order(order), _buffer(buffer) {}

    // The next line, or false at the end of the run; the line stays valid until the next call.
    bool next(KeyedLine& line) {
        while (true) {
            if (const void* feed = std::memchr(_buffer.data() + _begin, '\n', _filled - _begin)) {
                const size_t at = static_cast<size_t>(static_cast<const char*>(feed) - _buffer.data());
                line = _order.index(_buffer.data() + _begin, at - _begin);
                _begin = at + 1;
                return true;
            }
            if (_position == _end) {
                if (_begin != _filled) throw cannotRead(_spill.path(), EIO);  // a run ends with a line feed
                return false;
            }
            std::memmove(_buffer.data(), _buffer.data() + _begin, _filled - _begin);
            _filled -= _begin;
            _begin = 0;
            if (_filled == _buffer.size()) _buffer.resize(_buffer.size() * 2);  // a line longer than the buffer
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(_buffer.size() - _filled, _end - _position));
            ssize_t got = -1;
            while ((got = ::pread(_spill.fd(), _buffer.data() + _filled, wanted, static_cast<off_t>(_position))) < 0 &&
                   errno == EINTR) {
            }
            if (got <= 0) throw cannotRead(_spill.path(), got < 0 ? errno : EIO);
            _filled += static_cast<size_t>(got);
            _position += static_cast<uint64_t>(got);
        }
    }

private:
    const SpillFile& _spill;
    uint64_t _position, _end;
    const LineOrder& _order;
    std::vector<char> _buffer;
    size_t _begin = 0, _filled = 0;
};

// Merges sorted sources into `sink`. A source offers `bool next(KeyedLine&)`.
template <typename Source>
void mergeInto(std::vector<Source>& sources, const LineOrder& order, LineSink& sink) {
    std::vector<std::pair<KeyedLine, size_t>> heads;
    for (size_t i = 0; i < sources.size(); ++i) {
        KeyedLine line{};
        if (sources[i].next(line)) heads.emplace_back(line, i);
    }
    // A heap whose top is the first line in the order.
    const auto later = [&order](const auto& a, const auto& b) { return order(b.first, a.first); };
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), later);
        auto& [line, source] = heads.back();
        sink.write(line);
        if (sources[source].next(line)) {
            std::push_heap(heads.begin(), heads.end(), later);
        } else {
            heads.pop_back();
        }
    }
}

// A sorted stretch of a chunk's lines.
struct LineRange {
    const KeyedLine* at;
    const KeyedLine* end;
    bool next(KeyedLine& line) {
        if (at == end) return false;
        line = *at++;
        return true;
    }
};

// Runs `work(i)` for i from 0 to count - 1, each but the first in a thread of its own, and joins
// them all, also when a thread cannot be started (then rethrown after the join).
template <typename Work>
void runInThreads(size_t count, const Work& work) {
    std::vector<std::thread> threads;
    std::exception_ptr failure;
    try {
        for (size_t i = 1; i < count; ++i) threads.emplace_back(work, i);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) work(0);
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// Sorts the chunk's lines in up to `threads` stretches at once and merges them into `sink`.
void sortChunkInto(Chunk& chunk, const LineOrder& order, unsigned long threads, LineSink& sink) {
    const size_t count = chunk.size();
    const size_t parts = count < PARALLEL_SORT_LINES ? 1 : std::max(threads, 1UL);
    std::vector<LineRange> ranges;
    for (size_t p = 0; p < parts; ++p)
        ranges.push_back({chunk.first + count * p / parts, chunk.first + count * (p + 1) / parts});
    runInThreads(parts, [&](size_t p) {
        std::sort(const_cast<KeyedLine*>(ranges[p].at), const_cast<KeyedLine*>(ranges[p].end), order);
    });
    if (parts == 1) {
        for (const KeyedLine* line = chunk.first; line != chunk.end; ++line) sink.write(*line);
    } else {
        mergeInto(ranges, order, sink);
    }
}

// Sorts one table into its name + ".gz" and removes the plain table.
void sortAndCompressTable(const std::string& fileName, const LineOrder& order, const TableSortPlan& plan,
                          hts_tpool* pool, const std::atomic<bool>& stop) {
    TableReader reader(fileName, order, plan.bufferBytesPerTable);
    GzipTable output(fileName + ".gz", pool, stop);
    Chunk chunk = reader.next();
    if (chunk.last) {
        sortChunkInto(chunk, order, plan.threadsPerTable, output);
    } else {
        SpillFile spill(fileName + TABLE_SORTING_SUFFIX);
        while (true) {
            if (stop) throw Stopped{};
            sortChunkInto(chunk, order, plan.threadsPerTable, spill);
            spill.endRun();
            if (chunk.last) break;
            chunk = Chunk{};  // free the memory before the next chunk takes it
            chunk = reader.next();
        }
        chunk = Chunk{};
        const size_t buffer = static_cast<size_t>(
            std::clamp<uint64_t>(plan.bufferBytesPerTable / (spill.runs().size() + 1), uint64_t{64} << 10, READ_BLOCK));
        std::vector<RunReader> runs;
        for (const auto& run : spill.runs()) runs.emplace_back(spill, run, order, buffer);
        mergeInto(runs, order, output);
    }
    output.close();
    std::error_code error;
    std::filesystem::remove(fileName, error);
    if (error) throw std::runtime_error("Cannot remove " + fileName + " after compressing it: " + error.message());
}

uintmax_t sizeOrZero(const std::string& fileName) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(fileName, error);
    return error ? 0 : size;
}

}  // namespace

bool tableLineBefore(std::string_view a, std::string_view b, const TableKeys& keys) {
    const LineOrder order(keys);
    return order(order.index(a.data(), a.size()), order.index(b.data(), b.size()));
}

TableSortPlan planTableSorts(size_t tables, unsigned long threads, uint64_t memoryBytes) {
    threads = std::max(threads, 1UL);
    const unsigned long perTable = threads >= 4 ? 2 : 1;
    const unsigned long concurrent =
        std::clamp(threads / perTable, 1UL, std::max(static_cast<unsigned long>(tables), 1UL));
    const uint64_t budget =
        memoryBytes == 0 ? TABLE_SORT_MEMORY_LIMIT : std::min(memoryBytes / 2, TABLE_SORT_MEMORY_LIMIT);
    return {concurrent, std::max(threads / concurrent, 1UL), std::max(budget / concurrent, SMALLEST_MEMORY)};
}

uint64_t availableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        constexpr std::string_view KEY = "MemAvailable:";
        if (!line.starts_with(KEY)) continue;
        const size_t start = line.find_first_not_of(' ', KEY.size());
        uint64_t kilobytes = 0;
        if (start == std::string::npos) return 0;
        const auto [end, error] = std::from_chars(line.data() + start, line.data() + line.size(), kilobytes);
        return error == std::errc() && std::string_view(end, line.data() + line.size()) == " kB" ? kilobytes * 1024 : 0;
    }
    return 0;
}

void sortAndCompressTables(const std::vector<std::string>& fileNames, unsigned long threads, const TableKeys& keys,
                           uint64_t memoryBytes) {
    const LineOrder order(keys);
    std::vector<std::pair<uintmax_t, std::string>> bySize;
    for (const std::string& fileName : fileNames) bySize.emplace_back(sizeOrZero(fileName), fileName);
    std::stable_sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    const TableSortPlan plan = planTableSorts(bySize.size(), threads, memoryBytes);
    gLogger.info("Sorting %lu tables, %lu at a time, each with %lu threads and %lu MiB of memory", bySize.size(),
                 plan.concurrentTables, plan.threadsPerTable, plan.bufferBytesPerTable >> 20);
    const std::unique_ptr<hts_tpool, void (*)(hts_tpool*)> pool(
        threads > 1 ? hts_tpool_init(static_cast<int>(threads)) : nullptr, [](hts_tpool* p) {
            if (p != nullptr) hts_tpool_destroy(p);
        });
    if (threads > 1 && pool == nullptr) throw std::runtime_error("Cannot start the threads that compress the tables");
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex causeMutex;
    std::string cause;  // the first failure
    auto work = [&](size_t) {
        for (size_t i = next++; i < bySize.size() && !stop; i = next++) {
            try {
                sortAndCompressTable(bySize[i].second, order, plan, pool.get(), stop);
            } catch (const Stopped&) {
                return;
            } catch (const std::exception& e) {
                stop = true;
                std::lock_guard<std::mutex> lock(causeMutex);
                if (cause.empty()) cause = e.what();
                return;
            }
        }
    };
    runInThreads(plan.concurrentTables, work);
    if (!cause.empty()) throw std::runtime_error(cause);
}
