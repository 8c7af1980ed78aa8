#pragma once

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// An input that exists but cannot be read to its end (unreadable, corrupt or truncated compression).
class InputReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by a line handler for a line that is not a row of the expected table; the reader turns it
// into an InputReadError naming the file and the line number.
class MalformedLine : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a plain or gzip-compressed text file and hands every complete line, without its newline,
// to the handler as a view that is valid only during the call.
// Throws InputReadError, after an ERROR naming the file and the cause, when the file cannot be
// opened (missing ones included) or read, when a line runs beyond 1,000,000 bytes (binary or
// damaged data), or when the handler raises MalformedLine.
// Bytes after the last newline are dropped with a WARNING.
void forEachLine(const std::string& path, const std::function<void(std::string_view)>& handler);

// Checks that each file can be opened for reading, so that a run can refuse an input before it
// starts any work; throws InputReadError as forEachLine does. A pipe is left to the reading.
void requireOpenable(const std::vector<std::string>& paths);
// The same for inputs that are read more than once, which must also be regular files (not pipes).
void requireRereadable(const std::vector<std::string>& paths);

// Positions of the first three commas of a line, which split it into four fields; false when the
// line has fewer.
bool findThreeCommas(std::string_view line, std::array<size_t, 3>& commas);

// As findThreeCommas, for a row that must have four fields: raises MalformedLine when it has fewer.
void requireFourFields(std::string_view line, std::array<size_t, 3>& commas);
