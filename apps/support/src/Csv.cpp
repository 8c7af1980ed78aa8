/*
 * Writes and reads CSV records with a configurable delimiter. format_row quotes a field holding
 * the delimiter, a quote, CR or LF, doubling its inner quotes. parse_record reverses this.
 * Reader::next joins physical lines until the quotes of a record are balanced.
 */
#include "support/Csv.h"

#include <stdexcept>

namespace support::csv {

std::string format_row(const std::vector<std::string>& fields, char delimiter, std::string_view line_end) {
    std::string out;
    // A row of one empty field is written as "" because parse_record reads an empty line as zero
    // fields.
    if (fields.size() == 1 && fields[0].empty()) return "\"\"" + std::string(line_end);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += delimiter;
        const std::string& f = fields[i];
        const bool quote = f.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string::npos;
        if (!quote) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += line_end;
    return out;
}

namespace {

// Parses `text` into `fields`; returns false when the text ends inside a quoted field.
bool parse_record(std::string_view text, char delimiter, std::vector<std::string>& fields) {
    fields.clear();
    if (text.empty()) return true;
    std::string field;
    bool in_quotes = false, quoted_field = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                // Inside quotes a doubled quote gives one literal quote: "a""b" parses to a"b.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field += c;
            }
        } else if (c == delimiter) {
            fields.push_back(std::move(field));
            field.clear();
            quoted_field = false;
        } else if (c == '"' && field.empty() && !quoted_field) {
            in_quotes = quoted_field = true;
        } else {
            field += c;
        }
    }
    if (in_quotes) return false;
    fields.push_back(std::move(field));
    return true;
}

}  // namespace

std::vector<std::string> parse_line(std::string_view line, char delimiter) {
    std::vector<std::string> fields;
    if (!parse_record(line, delimiter, fields)) throw std::invalid_argument("unterminated quoted CSV field");
    return fields;
}

Reader::Reader(const std::string& path, char delimiter) : lines_(path), delimiter_(delimiter) {}

bool Reader::next(std::vector<std::string>& fields) {
    std::string record, line;
    if (!lines_.next(record)) return false;
    // A parse that ends inside quotes means a line break belongs to the field. The next line is
    // appended after a line feed and the whole record is parsed again, until it balances or the
    // input ends.
    while (!parse_record(record, delimiter_, fields)) {
        if (!lines_.next(line))
            throw std::runtime_error(lines_.path() + ": unterminated quoted field at line " +
                                     std::to_string(lines_.line_number()));
        record += "\n" + line;
    }
    return true;
}

}  // namespace support::csv
