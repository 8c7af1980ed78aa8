/*
 * Reads plain or gzip-compressed text one line at a time, and checks inputs before a run starts
 * any work. forEachLine opens the file through zlib, which also reads uncompressed files. It reads
 * fixed-size blocks and splits them at newlines. A line that crosses a block boundary is kept in a
 * carry buffer until its newline arrives. Each line goes to the caller's handler, and a
 * MalformedLine the handler raises is turned into an InputReadError naming the file and line
 * number. Every failure path logs an error first and then throws InputReadError.
 */
#include "LineReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "Depthgauge.h"

namespace {

// 128 KiB, used both as zlib's internal buffer size and as the size of each block gzread fills.
constexpr size_t READ_BLOCK_BYTES = 131072;
// Limit on the bytes of one unfinished line carried across blocks; past this the input is treated
// as having no line structure.
constexpr size_t MAX_CARRY_BYTES = 1000000;

// Makes the zlib handle close on every exit from forEachLine, including a throw from the handler.
struct GzCloser {
    void operator()(gzFile_s* file) const { gzclose_r(file); }
};
using GzHandle = std::unique_ptr<gzFile_s, GzCloser>;

// Logs, then throws, so callers can end a branch with it.
[[noreturn]] void failReading(const std::string& path, const std::string& reason) {
    gLoggerDepthgauge.error("%s: Failed reading: %s", path.c_str(), reason.c_str());
    throw InputReadError(path + ": Failed reading: " + reason);
}

[[noreturn]] void failOpening(const std::string& path, int error) {
    // An errno of 0 after gzopen fails is reported as out of memory rather than as a system error
    // text.
    const std::string cause = error != 0 ? std::strerror(error) : "out of memory";
    gLoggerDepthgauge.error("%s: Failed to open for reading: %s", path.c_str(), cause.c_str());
    throw InputReadError(path + ": Failed to open for reading: " + cause);
}

void refuseEmptyName(const std::string& path) {
    if (!path.empty()) return;
    gLoggerDepthgauge.error("An input file name is empty");
    throw InputReadError("An input file name is empty (two commas in a row in a list of files?)");
}

GzHandle openInput(const std::string& path) {
    refuseEmptyName(path);
    // Cleared so that failOpening can tell a system error that gzopen met from a failure that set
    // no errno.
    errno = 0;
    GzHandle file(gzopen(path.c_str(), "rbe"));  // e: close-on-exec
    if (!file) failOpening(path, errno);
    return file;
}

// Whether the file could be opened for reading. A pipe is left alone: opening and closing it here
// could end its writer, and reading it will tell. An input read more than once (`readAgain`) must
// be a regular file: a pipe gives its lines to the first reading only.
void checkOpenable(const std::string& path, bool readAgain) {
    refuseEmptyName(path);
    struct stat status;
    // stat follows symbolic links; a missing file fails here with the system's text for ENOENT.
    if (stat(path.c_str(), &status) != 0) failOpening(path, errno);
    if (S_ISDIR(status.st_mode)) failOpening(path, EISDIR);
    if (!S_ISREG(status.st_mode) && readAgain) {
        gLoggerDepthgauge.error("%s: Not a regular file (a pipe?): it is read more than once", path.c_str());
        throw InputReadError(path + ": Not a regular file (a pipe?): it is read more than once");
    }
    // With readAgain false, a pipe or device passes without being opened.
    if (!S_ISREG(status.st_mode)) return;
    // Opening and closing at once checks read permission without consuming any data.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) failOpening(path, errno);
    close(descriptor);
}

// A read of 0 is the end of the data only when zlib reports no error (a truncated gzip stream ends
// with Z_BUF_ERROR).
void checkEndOfData(gzFile file, const std::string& path, int readResult) {
    int code = Z_OK;
    const char* message = gzerror(file, &code);
    // Any zlib error code fails the read, even when gzread returned 0 as at a clean end.
    if (readResult < 0 || code != Z_OK) failReading(path, message ? message : "read error");
}

}  // namespace

void requireOpenable(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) checkOpenable(path, false);
}

void requireRereadable(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) checkOpenable(path, true);
}

void forEachLine(const std::string& path, const std::function<void(std::string_view)>& handler) {
    GzHandle file = openInput(path);
    // zlib allows gzbuffer only before the first read on the handle, so it must stay ahead of the
    // loop.
    gzbuffer(file.get(), READ_BLOCK_BYTES);
    std::string carry;
    carry.reserve(1024);
    std::vector<char> block(READ_BLOCK_BYTES);
    // 1-based number of the line last handed to the handler; used in every error message.
    uint64_t lineNumber = 0;
    const auto handle = [&](std::string_view line) {
        ++lineNumber;
        try {
            handler(line);
        } catch (const MalformedLine& malformed) {
            failReading(path, "line " + std::to_string(lineNumber) + ": " + malformed.what());
        }
    };
    while (true) {
        const int got = gzread(file.get(), block.data(), static_cast<unsigned>(block.size()));
        // 0 is the end of data and a negative value is an error; checkEndOfData tells a clean end
        // from a truncated stream.
        if (got <= 0) {
            checkEndOfData(file.get(), path, got);
            break;
        }
        const char* lineStart = block.data();
        const char* const end = block.data() + got;
        while (const char* newline = static_cast<const char*>(memchr(lineStart, '\n', end - lineStart))) {
            // Fast path: the whole line lies inside this block, so the view points into the block
            // and nothing is copied.
            if (carry.empty()) {
                handle(std::string_view(lineStart, newline - lineStart));
            } else {
                carry.append(lineStart, newline);
                handle(carry);
                // clear keeps the buffer's capacity for the next line that crosses a block.
                carry.clear();
            }
            lineStart = newline + 1;
        }
        // Bytes after the last newline wait for the next block; for a block ending "ab\ncd", the
        // handler gets "ab" and carry holds "cd".
        carry.append(lineStart, end);
        // The unfinished line is the one after the last line handled, hence lineNumber + 1 in the
        // message.
        if (carry.size() > MAX_CARRY_BYTES)
            failReading(path, "line " + std::to_string(lineNumber + 1) +
                                  ": no new line character within 1MB (binary or damaged data)");
    }
    if (!carry.empty()) gLoggerDepthgauge.warning("%s: Dropping data without trailing newline", path.c_str());
}

void requireFourFields(std::string_view line, std::array<size_t, 3>& commas) {
    if (!findThreeCommas(line, commas)) throw MalformedLine("fewer than 4 comma-separated fields");
}

// Each search starts just past the previous comma, so empty fields count: "a,,b,c" gives 1, 2, 4.
// On false, the entries already written stay as found.
bool findThreeCommas(std::string_view line, std::array<size_t, 3>& commas) {
    size_t from = 0;
    for (size_t& comma : commas) {
        comma = line.find(',', from);
        if (comma == std::string_view::npos) return false;
        from = comma + 1;
    }
    return true;
}
