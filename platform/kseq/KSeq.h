#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// Streaming FASTA/FASTQ record reader.
//
// A KStream pulls bytes from any handle through a read function with the signature of
// read(2): read(handle, buffer, size) returns the number of bytes read, 0 at the end of the
// input and a negative value on a read error. htslib's bgzf_read (plain, gzip and BGZF
// input) fits, and so does gzreadChecked below over a zlib handle (zlib's own gzread reports
// a truncated gzip stream as a plain end of input):
//
//     BGZF* handle = bgzf_open(path, "r");
//     klibpp::KStream stream(handle, bgzf_read);          // leaves the handle open
//     klibpp::KSeq record;
//     while (stream >> record) { ... }
//     if (stream.readError()) ...                         // the read function failed
//     else if (stream.truncatedQuality()) ...             // quality shorter/longer than sequence
//     else if (stream.badFraming()) ...                   // not laid out as FASTQ records
//     // otherwise: end of input
//     // failureDetail() names the record and line of a truncated quality or a framing break,
//     // failureMessage(path) says any of these failures in words with the file's name
//
// Records are FASTA ('>') or FASTQ ('@'), with sequence and quality spread over any number of
// lines; a carriage return before a line feed is dropped. Text ahead of a first FASTA header
// line is skipped. A FASTQ record must be framed: its header starts a line with '@' right after
// the previous record (blank lines aside), a line starting with '+' ends its sequence, and its
// quality is as long as its sequence; no NUL byte stands in a sequence or quality. Records reuse the strings of the
// KSeq they are read into, so steady-state reading allocates nothing per record.
struct gzFile_s;
struct BGZF;

namespace klibpp {

// Opens an input for reading with htslib's BGZF layer (plain, gzip or BGZF text) as bgzf_open(path, "r") does.
// A named pipe first gets the largest buffer the system grants, so that its writer and this reader trade the
// stream in large steps rather than waking each other for every 64 KiB. nullptr (errno set) on failure.
BGZF* openBgzfInput(const std::string& path);

// zlib's gzread, except that the end of a gzip stream that was cut short is a read error (-1)
// rather than the end of the input.
int gzreadChecked(gzFile_s* file, void* buffer, unsigned size);

struct KSeq {
    std::string name;     // header text after '>' or '@' up to the first white space
    std::string comment;  // rest of the header line after that white space character
    std::string seq;      // sequence lines joined without line ends
    std::string qual;     // quality lines joined (FASTQ only)

    void clear() {
        name.clear();
        comment.clear();
        seq.clear();
        qual.clear();
    }
};

inline constexpr std::size_t KSTREAM_BUFFER_SIZE = 16384;

class KStream {
public:
    enum class State {
        GOOD,               // the last read gave a record
        END_OF_INPUT,       // the input ended with no record pending
        READ_ERROR,         // the read function reported an error
        TRUNCATED_QUALITY,  // a FASTQ record whose quality length differs from its sequence length
        BAD_FRAMING,        // a header without '@', a FASTQ record without its '+' line, FASTA where FASTQ is required,
                            // or a NUL byte in a sequence or quality
    };

    // Reads through `read(handle, buffer, size)`; the handle stays open when the stream is destroyed.
    template <typename Handle, typename ReadFunction>
    requires std::is_invocable_v<ReadFunction, Handle, void*, unsigned> KStream(
        Handle handle, ReadFunction read, std::size_t bufferSize = KSTREAM_BUFFER_SIZE)
        : KStream(bindRead(handle, read), std::function<void()>{}, bufferSize) {}

    // As above, and `close(handle)` is called when the stream is destroyed.
    template <typename Handle, typename ReadFunction, typename CloseFunction>
    requires std::is_invocable_v<ReadFunction, Handle, void*, unsigned> && std::is_invocable_v<CloseFunction, Handle>
    KStream(Handle handle, ReadFunction read, std::size_t bufferSize, CloseFunction close)
        : KStream(
              bindRead(handle, read), [handle, close]() { close(handle); }, bufferSize) {}

    KStream(std::function<int64_t(void*, std::size_t)> read, std::function<void()> close, std::size_t bufferSize);
    ~KStream();
    KStream(const KStream&) = delete;
    KStream& operator=(const KStream&) = delete;

    // Reads the next record into `record` (cleared first). On failure the stream tests false;
    // the state then tells end of input from a read error and a truncated quality. Once it
    // has failed, every further read fails with the same state.
    KStream& operator>>(KSeq& record);

    explicit operator bool() const { return _state == State::GOOD; }
    bool fail() const { return _state != State::GOOD; }
    State state() const { return _state; }
    bool endOfInput() const { return _state == State::END_OF_INPUT; }
    bool readError() const { return _state == State::READ_ERROR; }
    bool truncatedQuality() const { return _state == State::TRUNCATED_QUALITY; }
    bool badFraming() const { return _state == State::BAD_FRAMING; }
    // For a truncated quality or a framing break: "record N (line L): what is wrong"; else empty.
    const std::string& failureDetail() const { return _failureDetail; }
    // Why reading `path` through this stream stopped short, as a message naming the file (and the record and
    // line where the failure tells them); empty while the stream is good or once it has reached the end of its input.
    std::string failureMessage(const std::string& path) const;
    // The number of records read so far.
    uint64_t recordCount() const { return _records; }
    // Makes FASTA records and any text ahead of the first record framing errors.
    void requireFastq() { _fastqOnly = true; }
    // A quality of the wrong length is reported as a read error when the input turns out to be
    // damaged further on (the stream reads on to its end to find out).

private:
    static constexpr int END = -1;
    static constexpr int ERROR = -3;

    template <typename Handle, typename ReadFunction>
    static std::function<int64_t(void*, std::size_t)> bindRead(Handle handle, ReadFunction read) {
        return [handle, read](void* buffer, std::size_t size) -> int64_t {
            return static_cast<int64_t>(read(handle, buffer, static_cast<unsigned>(size)));
        };
    }

    bool _readRecord(KSeq& record);
    bool _fill();
    int _getChar();
    int _appendName(std::string& out);
    int _appendLine(std::string& out, std::size_t lineStart);
    int _skipLine();
    int _findHeader(uint64_t& firstSkippedLine);
    bool _checkHeader(int header, uint64_t firstSkippedLine);
    bool _readQuality(KSeq& record);
    bool _failWith(int code);
    bool _failFraming(uint64_t line, const std::string& what);
    bool _checkNoNul(const std::string& text, std::size_t lineStart, uint64_t line, const char* what);
    int _counted(int c) {
        if (c == '\n') ++_lines;
        return c;
    }

    std::function<int64_t(void*, std::size_t)> _read;
    std::function<void()> _close;
    std::unique_ptr<char[]> _buffer;
    std::size_t _capacity;
    std::size_t _begin = 0;
    std::size_t _end = 0;
    bool _inputEnded = false;
    bool _readFailed = false;
    bool _headerPending = false;  // the '>' or '@' of the next record was already consumed
    int _pendingHeader = 0;
    bool _lastWasFastq = false;
    bool _fastqOnly = false;
    bool _inputHasNul = false;  // a block read so far held a NUL byte
    uint64_t _lines = 0;        // line ends consumed
    uint64_t _records = 0;      // records read
    uint64_t _recordLine = 0;   // line of the header of the record being read
    std::string _failureDetail;
    State _state = State::GOOD;
};

}  // namespace klibpp
