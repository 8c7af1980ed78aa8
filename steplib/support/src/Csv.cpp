#include "support/Csv.h"

#include <algorithm>
#include <stdexcept>

namespace support::csv {

void append_row(std::string& out, const std::vector<std::string>& fields, char delimiter, std::string_view line_end) {
    if (fields.size() == 1 && fields[0].empty()) {
        out.append("\"\"").append(line_end);
        return;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += delimiter;
        const std::string& f = fields[i];
        bool quote = false;
        for (char c : f) quote = quote || c == delimiter || c == '"' || c == '\r' || c == '\n';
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
}

std::string format_row(const std::vector<std::string>& fields, char delimiter, std::string_view line_end) {
    std::string out;
    append_row(out, fields, delimiter, line_end);
    return out;
}

namespace {

// Parses `text` into `fields`; returns false when the text ends inside a quoted field. With
// `stop_at_cr`, a carriage return outside quotes ends the record, and `consumed` tells how much of
// the text it took (the carriage return included); `quote_at` is where the last quoted field opened.
bool parse_record(std::string_view text, char delimiter, std::vector<std::string>& fields, bool stop_at_cr = false,
                  std::size_t* consumed = nullptr, std::size_t* quote_at = nullptr) {
    // The strings of `fields` are reused from record to record: reading a table allocates little.
    std::size_t count = 0;
    const auto next_field = [&]() -> std::string& {
        if (count == fields.size()) fields.emplace_back();
        std::string& field = fields[count++];
        field.clear();
        return field;
    };
    const auto finish = [&](bool complete) {
        fields.resize(count);
        return complete;
    };
    if (consumed) *consumed = text.size();
    if (text.empty()) return finish(true);
    if (stop_at_cr && text[0] == '\r') {
        if (consumed) *consumed = 1;
        return finish(true);
    }
    std::string* field = &next_field();
    bool in_quotes = false, quoted_field = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    *field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                *field += c;
            }
        } else if (c == '\r' && stop_at_cr) {
            if (consumed) *consumed = i + 1;
            break;
        } else if (c == delimiter) {
            field = &next_field();
            quoted_field = false;
        } else if (c == '"' && field->empty() && !quoted_field) {
            in_quotes = quoted_field = true;
            if (quote_at) *quote_at = i;
        } else {
            // A plain stretch up to the next character that means something, taken at once.
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != delimiter && text[end] != '"' && text[end] != '\r') ++end;
            field->append(text.substr(i, end - i));
            i = end - 1;
        }
    }
    return finish(!in_quotes);
}

}  // namespace

std::vector<std::string> parse_line(std::string_view line, char delimiter) {
    std::vector<std::string> fields;
    if (!parse_record(line, delimiter, fields)) throw std::invalid_argument("unterminated quoted CSV field");
    return fields;
}

Reader::Reader(const std::string& path, char delimiter) : lines_(path), delimiter_(delimiter) {}

bool Reader::next(std::vector<std::string>& fields) {
    if (pending_at_ == std::string::npos) {
        if (!lines_.next(pending_)) return false;
        pending_at_ = 0;
    }
    std::string line;
    std::size_t consumed = 0, quote_at = 0;
    while (
        !parse_record(std::string_view(pending_).substr(pending_at_), delimiter_, fields, true, &consumed, &quote_at)) {
        if (!lines_.next(line)) {
            // The pending text ends with the current line; each "\n" in it joins two lines of the file.
            const std::size_t opened = pending_at_ + quote_at;
            const auto later_lines =
                std::count(pending_.begin() + static_cast<std::ptrdiff_t>(opened), pending_.end(), '\n');
            throw std::runtime_error(lines_.path() + ": unterminated quoted field: its quote opens at line " +
                                     std::to_string(lines_.line_number() - static_cast<std::size_t>(later_lines)) +
                                     " and is never closed");
        }
        pending_ += "\n" + line;
    }
    pending_at_ += consumed;
    if (pending_at_ >= pending_.size()) pending_at_ = std::string::npos;
    return true;
}

}  // namespace support::csv
