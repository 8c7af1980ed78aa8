#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/GzipLines.h"

// Streaming reader of GTF annotations (plain or gzip-compressed): one feature line at a time, in
// file order. Comment lines (starting with "#") and empty lines are skipped.
namespace support::gtf {

struct Record {
    std::string seqname;
    std::string source;
    std::string feature;
    std::int64_t start = 0;  // 1-based, as written
    std::int64_t end = 0;    // 1-based, included
    std::string score;
    std::string strand;
    std::string frame;
    // Column 9 as key/value pairs in the order written; values without their enclosing quotes.
    std::vector<std::pair<std::string, std::string>> attributes;

    // 0-based start of the half-open interval [start0, end).
    std::int64_t start0() const { return start - 1; }
    std::int64_t length() const { return end - start + 1; }
    // The value of the first attribute named `key`, or nullptr.
    const std::string* attribute(std::string_view key) const;
};

// Splits column 9 ("key \"value\"; key value; ...") into key/value pairs. A semicolon inside a
// quoted value belongs to the value.
std::vector<std::pair<std::string, std::string>> parse_attributes(std::string_view column);

// Errors name the file and the line: a line without 9 tab-separated columns, or with a start or
// end that is not a whole number.
class Reader {
public:
    explicit Reader(std::string path);
    // The next feature line, false at the end of the file.
    bool next(Record& record);
    const std::string& path() const { return lines_.path(); }
    // Line number (1-based) of the record last returned.
    std::size_t line_number() const { return lines_.line_number(); }

private:
    LineReader lines_;
    std::string line_;
};

}  // namespace support::gtf
