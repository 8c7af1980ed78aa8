#pragma once

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

// An input that exists but cannot be read to its end (unreadable, corrupt or truncated compression).
class InputReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a plain or gzip-compressed text file and hands every complete line, without its newline,
// to the handler as a view that is valid only during the call.
// Returns false, after a WARNING, when the file does not exist (a run may lack an input);
// throws InputReadError, after an ERROR, when it exists but cannot be opened or read.
// An unfinished line beyond 1,000,000 bytes ends the file early and bytes after the last newline
// are dropped, both with a WARNING.
bool forEachLine(const std::string& path, const std::function<void(std::string_view)>& handler);

// Positions of the first three commas of a line, which split it into four fields; false when the
// line has fewer.
bool findThreeCommas(std::string_view line, std::array<size_t, 3>& commas);
