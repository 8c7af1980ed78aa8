#include "KSeq.h"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace klibpp {

namespace {
constexpr std::size_t MAX_BUFFER_SIZE = std::size_t{1} << 30;

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Drops a carriage return that ends the text appended since `lineStart`.
void stripCarriageReturn(std::string& out, std::size_t lineStart) {
    if (out.size() > lineStart && out.back() == '\r') out.pop_back();
}
}  // namespace

BGZF* openBgzfInput(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return bgzf_open(path.c_str(), "r");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    constexpr int PIPE_BUFFER = 1 << 20;
    (void)::fcntl(fd, F_SETPIPE_SZ, PIPE_BUFFER);  // a smaller grant only costs speed
    // Not bgzf_dopen: when it fails after wrapping the descriptor it has closed it already, so closing it here
    // could close a descriptor another thread has opened meanwhile under the same number.
    hFILE* file = hdopen(fd, "r");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    BGZF* handle = bgzf_hopen(file, "r");
    if (handle == nullptr) {
        const int error = errno;
        hclose_abruptly(file);
        errno = error;
    }
    return handle;
}

int gzreadChecked(gzFile_s* file, void* buffer, unsigned size) {
    const int got = gzread(file, buffer, size);
    if (got != 0) return got;
    int code = Z_OK;
    gzerror(file, &code);
    return code == Z_OK ? 0 : -1;  // a truncated stream ends with Z_BUF_ERROR
}

KStream::KStream(std::function<int64_t(void*, std::size_t)> read, std::function<void()> close, std::size_t bufferSize)
    : _read(std::move(read)),
      _close(std::move(close)),
      _capacity(std::clamp<std::size_t>(bufferSize, 1, MAX_BUFFER_SIZE)) {
    _buffer = std::make_unique<char[]>(_capacity);
}

KStream::~KStream() {
    if (_close) _close();
}

KStream& KStream::operator>>(KSeq& record) {
    record.clear();
    if (_state != State::GOOD) return *this;
    if (!_readRecord(record)) record.clear();
    return *this;
}

// Refills the buffer; false at the end of the input or after a read error.
bool KStream::_fill() {
    if (_inputEnded || _readFailed) return false;
    const int64_t got = _read(_buffer.get(), _capacity);
    _begin = 0;
    _end = 0;
    if (got < 0) {
        _readFailed = true;
        return false;
    }
    if (got == 0) {
        _inputEnded = true;
        return false;
    }
    _end = static_cast<std::size_t>(got);
    // One look per block: the lines are searched for the NUL only in an input that holds one.
    _inputHasNul = _inputHasNul || std::memchr(_buffer.get(), '\0', _end) != nullptr;
    return true;
}

int KStream::_getChar() {
    if (_begin >= _end && !_fill()) return _readFailed ? ERROR : END;
    return static_cast<unsigned char>(_buffer[_begin++]);
}

// Appends the header name up to the first white space; returns that character, END or ERROR.
int KStream::_appendName(std::string& out) {
    for (;;) {
        if (_begin >= _end && !_fill()) return _readFailed ? ERROR : END;
        const char* start = _buffer.get() + _begin;
        const char* stop = _buffer.get() + _end;
        const char* space = std::find_if(start, stop, isSpace);
        out.append(start, space);
        if (space != stop) {
            _begin = static_cast<std::size_t>(space - _buffer.get()) + 1;
            return static_cast<unsigned char>(*space);
        }
        _begin = _end;
    }
}

// Appends the rest of the current line, which began at `lineStart` of `out`, without its line
// end; returns '\n', END or ERROR.
int KStream::_appendLine(std::string& out, std::size_t lineStart) {
    for (;;) {
        if (_begin >= _end && !_fill()) {
            stripCarriageReturn(out, lineStart);
            return _readFailed ? ERROR : END;
        }
        const char* start = _buffer.get() + _begin;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', _end - _begin));
        if (newline != nullptr) {
            out.append(start, newline);
            _begin = static_cast<std::size_t>(newline - _buffer.get()) + 1;
            stripCarriageReturn(out, lineStart);
            return '\n';
        }
        out.append(start, _end - _begin);
        _begin = _end;
    }
}

int KStream::_skipLine() {
    for (;;) {
        if (_begin >= _end && !_fill()) return _readFailed ? ERROR : END;
        const char* start = _buffer.get() + _begin;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', _end - _begin));
        if (newline != nullptr) {
            _begin = static_cast<std::size_t>(newline - _buffer.get()) + 1;
            return '\n';
        }
        _begin = _end;
    }
}

// Skips lines until one starts with '>' or '@'; returns that character, END or ERROR. Sets
// `firstSkippedLine` to the number of the first line with text that was skipped (0 for none).
int KStream::_findHeader(uint64_t& firstSkippedLine) {
    firstSkippedLine = 0;
    for (;;) {
        const int c = _counted(_getChar());
        if (c < 0 || c == '>' || c == '@') return c;
        if (c != '\n') {
            if (firstSkippedLine == 0) firstSkippedLine = _lines + 1;
            const int lineEnd = _counted(_skipLine());
            if (lineEnd < 0) return lineEnd;
        }
    }
}

// Text between FASTQ records, or ahead of a first FASTQ record, means the records are not where
// they should be; reading on would pair each read with the wrong mate.
bool KStream::_checkHeader(int header, uint64_t firstSkippedLine) {
    if (firstSkippedLine != 0 && (_lastWasFastq || _fastqOnly || header == '@')) {
        return _failFraming(firstSkippedLine, "a line that does not start with '@' where a record header belongs");
    }
    if (_fastqOnly && header == '>') {
        return _failFraming(_lines + 1, "a FASTA header where a FASTQ record header ('@') belongs");
    }
    return true;
}

bool KStream::_failFraming(uint64_t line, const std::string& what) {
    while (_fill()) {  // damaged compressed input is reported as the read error it is
    }
    if (_readFailed) return _failWith(ERROR);
    _state = State::BAD_FRAMING;
    _failureDetail = "record " + std::to_string(_records + 1) + " (line " + std::to_string(line) + "): " + what;
    return false;
}

// A NUL byte is no base and no quality: text tools downstream (the aligners' SAM output above all) would stop on
// it far from the file that holds it.
bool KStream::_checkNoNul(const std::string& text, std::size_t lineStart, uint64_t line, const char* what) {
    const auto* nul = static_cast<const char*>(std::memchr(text.data() + lineStart, '\0', text.size() - lineStart));
    if (nul == nullptr) return true;
    return _failFraming(line, std::string("a NUL byte in the ") + what + " (column " +
                                  std::to_string(nul - (text.data() + lineStart) + 1) + ")");
}

std::string KStream::failureMessage(const std::string& path) const {
    switch (_state) {
        case State::READ_ERROR:
            return "cannot read " + path + ": the input is damaged or cut short";
        case State::TRUNCATED_QUALITY:
            return path + ", " + _failureDetail;
        case State::BAD_FRAMING:
            return path + " is not laid out as FASTQ records: " + _failureDetail;
        case State::GOOD:
        case State::END_OF_INPUT:
            break;
    }
    return {};
}

bool KStream::_failWith(int code) {
    _state = code == ERROR ? State::READ_ERROR : State::END_OF_INPUT;
    return false;
}

bool KStream::_readRecord(KSeq& record) {
    int header = _pendingHeader;
    if (!_headerPending) {
        uint64_t firstSkippedLine = 0;
        header = _findHeader(firstSkippedLine);
        if (header == ERROR) return _failWith(header);
        if (!_checkHeader(header, firstSkippedLine)) return false;
        if (header < 0) return _failWith(header);
    } else if (!_checkHeader(header, 0)) {
        return false;
    }
    _headerPending = false;
    _recordLine = _lines + 1;

    int c = _counted(_appendName(record.name));
    if (c == ERROR) return _failWith(c);
    if (c >= 0 && c != '\n') {
        c = _counted(_appendLine(record.comment, 0));
        if (c == ERROR) return _failWith(c);
    }

    while ((c = _counted(_getChar())) >= 0 && c != '>' && c != '@' && c != '+') {
        if (c == '\n') continue;  // blank line
        const std::size_t lineStart = record.seq.size();
        const uint64_t line = _lines + 1;
        record.seq.push_back(static_cast<char>(c));
        if (_counted(_appendLine(record.seq, lineStart)) == ERROR) return _failWith(ERROR);
        if (_inputHasNul && !_checkNoNul(record.seq, lineStart, line, "sequence")) return false;
    }
    if (c == ERROR) return _failWith(c);
    if (c == '>' || c == '@') {
        _headerPending = true;
        _pendingHeader = c;
    }
    if (c != '+') {
        if (header == '@') return _failFraming(_recordLine, "no '+' line after the sequence");
        _lastWasFastq = false;
        ++_records;
        return true;  // FASTA record
    }
    if (!_readQuality(record)) return false;
    _lastWasFastq = true;
    ++_records;
    return true;
}

bool KStream::_readQuality(KSeq& record) {
    int c = _counted(_skipLine());  // the rest of the '+' line
    if (c == ERROR) return _failWith(c);
    while (c == '\n' && record.qual.size() < record.seq.size()) {
        const std::size_t lineStart = record.qual.size();
        const uint64_t line = _lines + 1;
        c = _counted(_appendLine(record.qual, lineStart));
        if (c == ERROR) return _failWith(c);
        if (_inputHasNul && !_checkNoNul(record.qual, lineStart, line, "quality")) return false;
    }
    if (record.qual.size() != record.seq.size()) {
        // Damaged compressed input often decodes to garbage before its decoder notices; read on
        // so that such damage is reported as the read error it is.
        while (_fill()) {
        }
        _state = _readFailed ? State::READ_ERROR : State::TRUNCATED_QUALITY;
        if (!_readFailed) {
            _failureDetail = "record " + std::to_string(_records + 1) + " (line " + std::to_string(_recordLine) +
                             "): quality length " + std::to_string(record.qual.size()) +
                             " differs from sequence length " + std::to_string(record.seq.size());
        }
        return false;
    }
    return true;
}

}  // namespace klibpp
