#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/GzipLines.h"

// Comma-separated tables as RFC 4180 and the step package's CSV writer have them: fields quoted
// only when they hold the delimiter, a quote or a line end; quotes doubled inside quotes; rows
// ending in "\r\n" unless another line end is asked for.
namespace support::csv {

std::string format_row(const std::vector<std::string>& fields, char delimiter = ',',
                       std::string_view line_end = "\r\n");
// format_row appended to `out`.
void append_row(std::string& out, const std::vector<std::string>& fields, char delimiter = ',',
                std::string_view line_end = "\r\n");

// Reads records from a (gzip or plain) text file; a record ends at a line feed, a carriage return
// and line feed, or a lone carriage return outside quotes; a quoted field may span lines. An
// empty line gives an empty record.
class Reader {
public:
    explicit Reader(const std::string& path, char delimiter = ',');
    bool next(std::vector<std::string>& fields);
    // The line (counted by line feeds) where the last record ended.
    std::size_t line_number() const { return lines_.line_number(); }

private:
    LineReader lines_;
    char delimiter_;
    // The current line and where its next record starts (npos: read the next line).
    std::string pending_;
    std::size_t pending_at_ = std::string::npos;
};

// Splits one line that holds a whole record.
std::vector<std::string> parse_line(std::string_view line, char delimiter = ',');

}  // namespace support::csv
