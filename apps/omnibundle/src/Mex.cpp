/*
 * Reads gzip-compressed text members of a zip archive: GzipMemberReader inflates one member with
 * ISA-L, going on across gzip members that follow one another, and MemberLines cuts its output
 * into lines for read_names and read_two_columns. read_matrix takes a Matrix Market coordinate
 * member through MatrixScanner, whose ReadAhead inflates 4 MiB blocks on a second thread while the
 * scanner parses lines into coordinate lists. The scanner's build then turns the lists into a Csr,
 * sorting rows and summing duplicates only once an entry has come out of order. The zip_file_t a
 * reader opens comes from the archive's handle, so the Archive must stay open while its readers
 * read.
 */
#include "omnibundle/Mex.h"

#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "HugePages.h"

namespace omnibundle::mex {

namespace {

// The archive's handle reaches this code untyped; this gives it back its libzip type.
zip_t* as_zip(void* handle) { return static_cast<zip_t*>(handle); }

// zip_open reports failure only as an integer code, so the message is built from a zip_error_t
// made and released here.
std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Bytes of compressed input per zip_fread and bytes per MemberLines refill; ReadAhead blocks are
// four of these.
constexpr std::size_t kBlock = 1 << 20;

// Turns ISA-L's negative inflate statuses into messages; any other status, such as the dictionary
// request that read refuses, is shown by its number.
std::string inflate_error_text(int status) {
    switch (status) {
        case ISAL_INVALID_BLOCK:
            return "invalid deflate block";
        case ISAL_INVALID_SYMBOL:
            return "invalid deflate symbol";
        case ISAL_INVALID_LOOKBACK:
            return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER:
            return "incorrect gzip header";
        case ISAL_UNSUPPORTED_METHOD:
            return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM:
            return "incorrect data check";
        default:
            return "inflate status " + std::to_string(status);
    }
}

}  // namespace

// On failure zip_open returns null and leaves its reason in `code`.
Archive::Archive(const std::string& path) : path_(path) {
    int code = 0;
    zip_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!zip_) throw std::runtime_error("cannot open the archive " + path + ": " + zip_error_text(code));
}

Archive::~Archive() {
    if (zip_) zip_discard(as_zip(zip_));
}

// zip_name_locate gives the member's index or -1; with no flags the name must match exactly.
bool Archive::contains(const std::string& member) const {
    return zip_name_locate(as_zip(zip_), member.c_str(), 0) >= 0;
}

// Everything the libraries need between calls to read; `stream.next_in` points into `input` while
// unread compressed bytes remain.
struct GzipMemberReader::State {
    zip_file_t* file = nullptr;
    inflate_state stream{};
    std::vector<unsigned char> input = std::vector<unsigned char>(kBlock);
    bool input_done = false;
    bool finished = false;
    bool member_open = false;  // inside a gzip member that has not ended yet
    // Total bytes taken from the zip member; still zero at the end means the member was empty,
    // which read reports as truncation.
    std::size_t compressed_bytes = 0;

    ~State() {
        if (file) zip_fclose(file);
    }

    // Ready for a gzip member at the current input.
    void start_member() {
        // The unread input is saved and put back around the reset, so bytes already read past the
        // end of one member become the start of the next.
        unsigned char* const next_in = stream.next_in;
        const std::uint32_t avail_in = stream.avail_in;
        isal_inflate_reset(&stream);
        stream.next_in = next_in;
        stream.avail_in = avail_in;
        stream.crc_flag = ISAL_GZIP;  // header parsed, CRC and length checked
    }
};

// Membership is checked first so that a missing member gets its own message instead of libzip's.
GzipMemberReader::GzipMemberReader(const Archive& archive, const std::string& member)
    : state_(std::make_unique<State>()), name_(archive.path() + ":" + member) {
    if (!archive.contains(member))
        throw std::runtime_error("the archive " + archive.path() + " has no member " + member);
    state_->file = zip_fopen(as_zip(archive.handle()), member.c_str(), 0);
    if (!state_->file) throw std::runtime_error("cannot read " + name_ + ": " + zip_strerror(as_zip(archive.handle())));
    isal_inflate_init(&state_->stream);
    state_->start_member();
}

GzipMemberReader::~GzipMemberReader() = default;

// Fills `out` with up to `size` inflated bytes and returns how many; fewer than asked only at the
// end of the data, and 0 on every call once finished. `size` is capped because avail_out holds 32
// bits, so one call gives at most UINT32_MAX bytes.
std::size_t GzipMemberReader::read(char* out, std::size_t size) {
    State& s = *state_;
    if (s.finished) return 0;
    size = std::min<std::size_t>(size, UINT32_MAX);
    s.stream.next_out = reinterpret_cast<unsigned char*>(out);
    s.stream.avail_out = static_cast<std::uint32_t>(size);
    while (s.stream.avail_out > 0) {
        // Input is refilled only when the stream has used all of it; a read of 0 bytes marks the
        // member's end.
        if (s.stream.avail_in == 0 && !s.input_done) {
            const zip_int64_t got = zip_fread(s.file, s.input.data(), s.input.size());
            if (got < 0) throw std::runtime_error("cannot read " + name_ + ": " + zip_file_strerror(s.file));
            if (got == 0) s.input_done = true;
            s.compressed_bytes += static_cast<std::size_t>(got);
            s.stream.next_in = s.input.data();
            s.stream.avail_in = static_cast<std::uint32_t>(got);
        }
        // Input ran out: fine only between gzip members and only if some bytes were read at all.
        if (s.stream.avail_in == 0 && s.input_done) {
            if (s.member_open || s.compressed_bytes == 0)
                throw std::runtime_error(name_ + " is truncated: the gzip stream ends early");
            s.finished = true;
            break;
        }
        // Set before inflating, so input that ends after a member's start but before its trailer
        // counts as truncated.
        s.member_open = true;
        const int status = isal_inflate(&s.stream);
        if (status < 0 || status == ISAL_NEED_DICT)
            throw std::runtime_error(name_ + " is not valid gzip data: " + inflate_error_text(status));
        // The gzip trailer has been checked; with two concatenated members, the second is inflated
        // into the same `out` on the next pass of the loop.
        if (s.stream.block_state == ISAL_BLOCK_FINISH) {
            s.member_open = false;
            s.start_member();  // a further gzip member may follow
        }
    }
    // Bytes written are the requested size less the room left.
    return size - s.stream.avail_out;
}

MemberLines::MemberLines(const Archive& archive, const std::string& member) : reader_(archive, member) {}

// Gives each line without its '\n' or a trailing '\r', and returns false when none is left; a last
// line without '\n' is still returned, and a final '\n' yields no empty line. Example: "a\nb"
// gives "a", then "b", then false.
bool MemberLines::next(std::string& line) {
    while (true) {
        const std::size_t end = buffer_.find('\n', pos_);
        if (end != std::string::npos || (eof_ && pos_ < buffer_.size())) {
            const std::size_t stop = end == std::string::npos ? buffer_.size() : end;
            line.assign(buffer_, pos_, stop - pos_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pos_ = end == std::string::npos ? buffer_.size() : end + 1;
            ++line_number_;
            return true;
        }
        if (eof_) return false;
        // The consumed prefix is dropped before each refill, so the buffer holds at most one
        // unfinished line plus one block.
        buffer_.erase(0, pos_);
        pos_ = 0;
        const std::size_t old = buffer_.size();
        buffer_.resize(old + kBlock);
        const std::size_t got = reader_.read(buffer_.data() + old, kBlock);
        buffer_.resize(old + got);
        if (got == 0) eof_ = true;
    }
}

namespace {

// Drops ASCII whitespace at both ends only; blanks inside are kept.
std::string strip(const std::string& text) {
    const auto blank = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

// One name per line, stripped; blank lines give empty names rather than being skipped.
std::vector<std::string> read_names(const Archive& archive, const std::string& member) {
    MemberLines lines(archive, member);
    std::vector<std::string> names;
    std::string line;
    while (lines.next(line)) names.push_back(strip(line));
    return names;
}

// Keeps the first two tab-separated fields of each line and ignores any further ones:
// "id1\tname1\textra" gives ("id1", "name1"), and "a\tb" gives ("a", "b"). A line without a tab
// fails with its line number.
std::vector<std::pair<std::string, std::string>> read_two_columns(const Archive& archive, const std::string& member) {
    MemberLines lines(archive, member);
    std::vector<std::pair<std::string, std::string>> rows;
    std::string line;
    while (lines.next(line)) {
        const std::size_t first = line.find('\t');
        if (first == std::string::npos)
            throw std::runtime_error(lines.name() + ":" + std::to_string(lines.line_number()) +
                                     ": a feature line needs two tab-separated fields");
        const std::size_t second = line.find('\t', first + 1);
        rows.emplace_back(line.substr(0, first),
                          line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    }
    return rows;
}

namespace {

// Inflates a member on its own thread, a few blocks ahead of the reader.
class ReadAhead {
public:
    // The producer starts here; since thread_ is the last member, everything it touches already
    // exists.
    explicit ReadAhead(GzipMemberReader& reader) : reader_(reader), thread_([this] { produce(); }) {}
    // Stop is set under the lock so a producer waiting for room sees it; if the producer is inside
    // a read, join waits until that read returns.
    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // A buffer of kBlockBytes and how many of them are filled; size 0 marks the end of the member.
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    // Hands `block` back for reuse and fills it with the next one; size 0 at the end. Rethrows
    // the reader's error.
    void next(Block& block) {
        // Blocks queued before a failure are still handed out first; the error comes only when the
        // queue is empty. Must not be called after a size-0 block, since the producer has then
        // returned and nothing would wake the wait.
        std::unique_lock lock(mutex_);
        if (block.bytes) spare_.push_back(std::move(block.bytes));
        changed_.wait(lock, [&] { return !blocks_.empty() || failure_; });
        if (blocks_.empty()) std::rethrow_exception(failure_);
        block = std::move(blocks_.front());
        blocks_.pop_front();
        // Wakes the producer if it was waiting for room in the queue.
        changed_.notify_all();
    }

private:
    // With three blocks queued, at most five buffers exist: three queued, one being filled, one
    // held by the consumer.
    static constexpr std::size_t kAhead = 3;
    static constexpr std::size_t kBlockBytes = 4 * kBlock;

    // Inflates outside the lock so the consumer can parse meanwhile; the end block is queued like
    // any other before the thread returns. Any exception is kept in failure_ for next to rethrow
    // on the consumer's thread.
    void produce() {
        try {
            while (true) {
                Block block{take_spare(), 0};
                block.size = reader_.read(block.bytes.get(), kBlockBytes);
                const bool end = block.size == 0;
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return blocks_.size() < kAhead || stop_; });
                // On stop the block just read is dropped.
                if (stop_) return;
                blocks_.push_back(std::move(block));
                changed_.notify_all();
                if (end) return;
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
            changed_.notify_all();
        }
    }

    // Reuses a buffer handed back through next; a new one is left uninitialised because read
    // overwrites the bytes that are used.
    std::unique_ptr<char[]> take_spare() {
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                std::unique_ptr<char[]> bytes = std::move(spare_.back());
                spare_.pop_back();
                return bytes;
            }
        }
        return std::make_unique_for_overwrite<char[]>(kBlockBytes);
    }

    GzipMemberReader& reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> blocks_;
    std::vector<std::unique_ptr<char[]>> spare_;
    std::exception_ptr failure_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

// The value column announced in the header; pattern entries have no value and store 1.
enum class Field { Integer, Real, Pattern };

// Cap on the up-front reservation: 134,217,728 entries, which for 32-bit indices is 512 MiB per
// array.
constexpr std::uint64_t kReserveEntries = std::uint64_t{1} << 27;

// Scanner of a Matrix Market member into coordinate lists.
template <typename T>
class MatrixScanner {
public:
    MatrixScanner(const Archive& archive, const std::string& member, ValueKind kind, bool transpose)
        : reader_(archive, member), kind_(kind), transpose_(transpose) {}

    // The page thread is stopped before build, which frees or moves the arrays it touches.
    Csr read() {
        scan();
        ahead_.reset();
        return build();
    }

private:
    // The line number counts every line seen so far, header and comments included.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(reader_.name() + ":" + std::to_string(line_) + ": " + what);
    }

    // Each block first completes the line carried over from the previous block, then parses its
    // own lines, and carries its unfinished tail on. A block without any '\n' is appended whole to
    // the carry.
    void scan() {
        ReadAhead blocks(reader_);
        ReadAhead::Block block;
        std::string carry;  // the start of a line that goes on in the next block
        while (true) {
            blocks.next(block);
            if (block.size == 0) {
                if (!carry.empty()) line(carry.data(), carry.data() + carry.size());
                break;
            }
            const char* at = block.bytes.get();
            const char* end = at + block.size;
            if (!carry.empty()) {
                const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
                if (!newline) {
                    carry.append(at, end);
                    continue;
                }
                carry.append(at, newline);
                line(carry.data(), carry.data() + carry.size());
                carry.clear();
                at = newline + 1;
            }
            while (true) {
                // The quick path is tried only for integer entries after the size line; it needs
                // the entry's '\n' inside this block, so an entry split across blocks goes through
                // the carry.
                if (sized_ && field_ == Field::Integer) {
                    if (const char* next = quick_entry(at, end)) {
                        at = next;
                        continue;
                    }
                }
                const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
                if (!newline) break;
                line(at, newline);
                at = newline + 1;
            }
            carry.append(at, end);
        }
        if (!sized_) fail(header_seen_ ? "the size line is missing" : "not a Matrix Market file");
        if (count_ != expected_)
            fail("holds " + std::to_string(count_) + " entries where the size line announces " +
                 std::to_string(expected_));
    }

    // The first line must be the header; after it, blank and '%' lines are skipped, the first
    // other line is the size line, and all later ones are entries.
    void line(const char* begin, const char* end) {
        ++line_;
        if (end > begin && end[-1] == '\r') --end;
        if (!header_seen_) return header(std::string(begin, end));
        if (begin == end || *begin == '%') return;
        if (!sized_) return size_line(begin, end);
        entry(begin, end);
    }

    // Lowercases and splits on runs of spaces and tabs, then needs exactly five words. Example:
    // "%%MatrixMarket matrix coordinate integer general" sets Field::Integer; a symmetric or array
    // matrix fails.
    void header(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        std::vector<std::string> words;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t stop = std::min(text.find_first_of(" \t", at), text.size());
            if (stop > at) words.push_back(text.substr(at, stop - at));
            at = stop + 1;
        }
        if (words.size() != 5 || words[0] != "%%matrixmarket" || words[1] != "matrix")
            fail("not a Matrix Market header");
        if (words[2] != "coordinate" || words[4] != "general")
            fail("only 'coordinate ... general' matrices are read, not '" + words[2] + " " + words[4] + "'");
        if (words[3] == "integer")
            field_ = Field::Integer;
        else if (words[3] == "real")
            field_ = Field::Real;
        else if (words[3] == "pattern")
            field_ = Field::Pattern;
        else
            fail("the value field '" + words[3] + "' is not read");
        header_seen_ = true;
    }

    const char* skip_blanks(const char* at, const char* end) const {
        while (at < end && (*at == ' ' || *at == '\t')) ++at;
        return at;
    }

    // Skips leading blanks and reads an unsigned number that must end at a blank or the line's
    // end; a sign, an empty field or a value past 2^64-1 is malformed.
    std::uint64_t whole(const char*& at, const char* end, const char* what) {
        at = skip_blanks(at, end);
        std::uint64_t value = 0;
        const auto [stop, error] = std::from_chars(at, end, value);
        if (error != std::errc() || (stop < end && *stop != ' ' && *stop != '\t'))
            fail(std::string("malformed ") + what);
        at = stop;
        return value;
    }

    // Indices are stored in 32 bits, hence the limit on rows and columns. counts_ is sized for the
    // result's rows, the file's columns when transposing.
    void size_line(const char* at, const char* end) {
        rows_ = whole(at, end, "row count");
        cols_ = whole(at, end, "column count");
        expected_ = whole(at, end, "entry count");
        if (skip_blanks(at, end) != end) fail("the size line has more than three numbers");
        if (rows_ > UINT32_MAX || cols_ > UINT32_MAX) fail("more rows or columns than the reader holds");
        sized_ = true;
        counts_.assign((transpose_ ? cols_ : rows_) + 1, 0);
        // The announced count is only a claim until the entries are read: reserve no more than a
        // bounded share up front, the lists grow past it.
        const std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(expected_, kReserveEntries));
        reserve_on_huge_pages(minor_, reserve);
        reserve_on_huge_pages(values_, reserve);
        // Starting the thread can throw std::system_error.
        try {
            ahead_ = std::make_unique<PagesAhead>(
                std::vector<std::pair<const void*, std::size_t>>{{minor_.data(), sizeof(std::uint32_t)},
                                                                 {values_.data(), sizeof(T)}},
                std::min(minor_.capacity(), values_.capacity()));
        } catch (const std::system_error&) {
            // No thread: the entries' own writes fault their pages in.
        }
    }

    // For float results any field but pattern is read as a double, so negative and fractional
    // numbers pass. For integer results a real field must hold a whole, non-negative number within
    // the kind's range: "3.0" gives 3, "2.5" fails.
    T value(const char*& at, const char* end) {
        if (field_ == Field::Pattern) return T(1);
        at = skip_blanks(at, end);
        if constexpr (std::is_same_v<T, float>) {
            double number = 0;
            const auto [stop, error] = std::from_chars(at, end, number);
            if (error != std::errc()) fail("malformed value");
            at = stop;
            return static_cast<float>(number);
        } else {
            if (field_ == Field::Integer) {
                if (at < end && *at == '-') fail("negative value where counts are expected");
                std::uint64_t number = 0;
                const auto [stop, error] = std::from_chars(at, end, number);
                if (error == std::errc::result_out_of_range) fail("value past " + std::to_string(max_value()));
                if (error != std::errc()) fail("malformed value");
                at = stop;
                return checked(number);
            }
            double number = 0;
            const auto [stop, error] = std::from_chars(at, end, number);
            if (error != std::errc()) fail("malformed value");
            at = stop;
            if (number < 0) fail("negative value where counts are expected");
            if (number != std::floor(number)) fail("fractional value where counts are expected");
            if (number > static_cast<double>(max_value())) fail("value past " + std::to_string(max_value()));
            return static_cast<T>(number);
        }
    }

    // The range of the integer kinds: 255 for UInt8, UINT32_MAX otherwise.
    std::uint64_t max_value() const { return kind_ == ValueKind::UInt8 ? UINT8_MAX : UINT32_MAX; }

    T checked(std::uint64_t number) {
        if (number > max_value()) fail("value past " + std::to_string(max_value()));
        return static_cast<T>(number);
    }

    // Indices are checked before the value is parsed, and nothing but blanks may follow the value.
    void entry(const char* at, const char* end) {
        const std::uint64_t row = whole(at, end, "row index");
        const std::uint64_t col = whole(at, end, "column index");
        check_position(row, col);
        const T v = value(at, end);
        if (skip_blanks(at, end) != end) fail("an entry line holds more fields than its matrix type");
        store(row, col, v);
    }

    void check_position(std::uint64_t row, std::uint64_t col) {
        if (row < 1 || row > rows_) fail("row index " + std::to_string(row) + " outside 1.." + std::to_string(rows_));
        if (col < 1 || col > cols_)
            fail("column index " + std::to_string(col) + " outside 1.." + std::to_string(cols_));
    }

    // Digits up to a blank (or the line end when `last`); false for anything else.
    static bool digits(const char*& at, const char* end, std::uint64_t& out, char stop) {
        // At most 19 digits, so the value cannot overflow 64 bits; a longer number stops at a
        // digit other than `stop` and fails. The stop character must lie before `end`.
        const char* start = at;
        std::uint64_t value = 0;
        while (at < end && *at >= '0' && *at <= '9' && at - start < 19) value = value * 10 + (*at++ - '0');
        if (at == start || at == end || *at != stop) return false;
        ++at;
        out = value;
        return true;
    }

    // An integer entry line "row col value\n" read without a search for its end; nullptr for any
    // other line, which the general path then reads.
    const char* quick_entry(const char* at, const char* end) {
        std::uint64_t row, col, number;
        if (!digits(at, end, row, ' ') || !digits(at, end, col, ' ') || !digits(at, end, number, '\n')) return nullptr;
        ++line_;
        check_position(row, col);
        if constexpr (std::is_same_v<T, float>)
            store(row, col, static_cast<float>(number));
        else
            store(row, col, checked(number));
        return at;
    }

    // Entries in row order with ascending, distinct columns need no list of their rows: the counts
    // per row give them. The list is made once an entry comes out of order.
    void store(std::uint64_t row, std::uint64_t col, T v) {
        // Counted before storing, so the first extra entry fails at once.
        if (++count_ > expected_) fail("more entries than the size line announces");
        // Zero-based; major is the result's row, which is the file's column when transposing.
        const auto major = static_cast<std::uint32_t>((transpose_ ? col : row) - 1);
        const auto minor = static_cast<std::uint32_t>((transpose_ ? row : col) - 1);
        if (minor_.size() == minor_.capacity()) grow();
        // The page thread is told of progress every 65,536 entries.
        if (ahead_ && (count_ & 0xFFFF) == 0) ahead_->written(count_);
        // Order holds while rows never decrease and columns strictly rise within a row; the first
        // entry that breaks it leaves ordered_ false for good.
        if (ordered_ && !minor_.empty() && (major < last_major_ || (major == last_major_ && minor <= minor_.back()))) {
            ordered_ = false;
            reserve_on_huge_pages(major_, minor_.capacity());
            // Since the entries so far are in row order, their rows follow from the counts:
            // counts_ {0,2,1} gives major_ {0,0,1}.
            for (std::size_t m = 0; m + 1 < counts_.size(); ++m)
                major_.insert(major_.end(), counts_[m + 1], static_cast<std::uint32_t>(m));
        }
        if (!ordered_) major_.push_back(major);
        ++counts_[major + 1];
        last_major_ = major;
        minor_.push_back(minor);
        values_.push_back(v);
    }

    // Room for twice the entries, on advised pages.
    void grow() {
        ahead_.reset();  // its arrays move
        const std::size_t room = std::max<std::size_t>(2 * minor_.capacity(), 1024);
        reserve_on_huge_pages(minor_, room);
        reserve_on_huge_pages(values_, room);
        if (!ordered_) reserve_on_huge_pages(major_, room);
    }

    // Sums duplicate entries; integer kinds fail past their range, e.g. UInt8 200 + 100 = 300 >
    // 255.
    T add(T a, T b) const {
        if constexpr (std::is_same_v<T, float>) {
            return a + b;
        } else {
            const std::uint64_t sum = std::uint64_t(a) + b;
            if (sum > max_value())
                throw std::runtime_error(reader_.name() + ": duplicate entries sum past " +
                                         std::to_string(max_value()));
            return static_cast<T>(sum);
        }
    }

    // A prefix sum turns counts_ into row starts: {0,2,0,1} gives indptr {0,2,2,3}. In order,
    // minor_ and values_ already are the CSR arrays; otherwise a counting sort places each entry
    // at its row's next free slot, keeping file order within a row.
    Csr build() {
        Csr m;
        m.rows = transpose_ ? cols_ : rows_;
        m.cols = transpose_ ? rows_ : cols_;
        m.indptr = std::move(counts_);
        m.indptr.resize(m.rows + 1, 0);  // a file without a size line has no counts
        for (std::size_t r = 0; r < m.rows; ++r) m.indptr[r + 1] += m.indptr[r];
        if (ordered_) {
            // Already in row order with ascending, distinct columns: no sort needed.
            std::vector<std::uint32_t>().swap(major_);
            m.indices = std::move(minor_);
            m.data = std::move(values_);
            return m;
        }
        std::vector<std::uint32_t> indices;
        std::vector<T> data;
        reserve_on_huge_pages(indices, count_);
        reserve_on_huge_pages(data, count_);
        indices.resize(count_);
        data.resize(count_);
        {
            std::vector<std::uint64_t> next(m.indptr.begin(), m.indptr.end() - 1);
            for (std::size_t k = 0; k < count_; ++k) {
                const std::uint64_t at = next[major_[k]]++;
                indices[at] = minor_[k];
                data[at] = values_[k];
            }
        }
        // The coordinate lists are freed before sorting to lower the peak memory.
        std::vector<std::uint32_t>().swap(major_);
        std::vector<std::uint32_t>().swap(minor_);
        std::vector<T>().swap(values_);
        sort_and_merge(m, indices, data);
        m.indices = std::move(indices);
        m.data = std::move(data);
        return m;
    }

    // Sorts each row by column, keeping entries of one column in file order, and sums them into one.
    // A row already in strictly ascending order (a file sorted the other way round gives only such
    // rows) stays as it is.
    void sort_and_merge(Csr& m, std::vector<std::uint32_t>& indices, std::vector<T>& data) const {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> keys;  // column and place in the row: a stable order
        std::vector<T> values;
        std::uint64_t out = 0;
        for (std::size_t r = 0; r < m.rows; ++r) {
            const std::uint64_t begin = m.indptr[r], end = m.indptr[r + 1];
            m.indptr[r] = out;
            std::uint64_t k = begin;
            while (k + 1 < end && indices[k] < indices[k + 1]) ++k;
            if (k + 1 >= end) {  // strictly ascending: no sort, no duplicates
                // Earlier rows that merged duplicates leave a gap, so this row moves down.
                if (out != begin) {
                    std::copy(indices.begin() + begin, indices.begin() + end, indices.begin() + out);
                    std::copy(data.begin() + begin, data.begin() + end, data.begin() + out);
                }
                out += end - begin;
                continue;
            }
            keys.clear();
            for (std::uint64_t i = begin; i < end; ++i) keys.emplace_back(indices[i], i - begin);
            std::sort(keys.begin(), keys.end());
            values.assign(data.begin() + begin, data.begin() + end);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const auto [column, place] = keys[i];
                const T value = values[place];
                // The i > 0 check keeps a row's first entry from merging with the previous row's
                // last.
                if (i > 0 && column == indices[out - 1]) {
                    data[out - 1] = add(data[out - 1], value);
                    continue;
                }
                indices[out] = column;
                data[out] = value;
                ++out;
            }
        }
        // The final row start is the total after merging.
        m.indptr[m.rows] = out;
        indices.resize(out);
        data.resize(out);
    }

    GzipMemberReader reader_;
    ValueKind kind_;
    bool transpose_;
    Field field_ = Field::Integer;
    bool header_seen_ = false;
    bool sized_ = false;
    // While true, major_ stays empty and the rows come from counts_.
    bool ordered_ = true;
    std::uint64_t rows_ = 0, cols_ = 0, expected_ = 0, count_ = 0;
    std::size_t line_ = 0;
    std::vector<std::uint32_t> major_, minor_;
    std::vector<std::uint64_t> counts_;  // entries per row (of the result), shifted by one
    // Row of the entry stored last, for the order check.
    std::uint32_t last_major_ = 0;
    std::vector<T> values_;
    std::unique_ptr<PagesAhead> ahead_;  // last: stops before the arrays go
};

}  // namespace

// Picks the element type for the kind: uint32, float or uint8; an enum value outside the three
// reaches the logic_error.
Csr read_matrix(const Archive& archive, const std::string& member, ValueKind kind, bool transpose) {
    switch (kind) {
        case ValueKind::UInt32:
            return MatrixScanner<std::uint32_t>(archive, member, kind, transpose).read();
        case ValueKind::Float32:
            return MatrixScanner<float>(archive, member, kind, transpose).read();
        case ValueKind::UInt8:
            return MatrixScanner<std::uint8_t>(archive, member, kind, transpose).read();
    }
    throw std::logic_error("unknown value kind");
}

}  // namespace omnibundle::mex
