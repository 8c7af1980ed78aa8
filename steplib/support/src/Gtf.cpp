/*
 * Reads GTF annotation files record by record. Each non-comment line must split into exactly nine
 * tab-separated columns, with start and end checked as whole numbers. The ninth column is parsed
 * into an ordered list of key/value attributes. Errors name the file and line. Attribute lookup is
 * a linear search that returns the first match, or null when the key is absent.
 */
#include "support/Gtf.h"

#include <charconv>
#include <stdexcept>

namespace support::gtf {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // A text made only of blanks trims to an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string unquote(std::string_view value) {
    // Only one pair of surrounding quotes is removed; inner quotes stay as they are.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

void add_attribute(std::string_view item, std::vector<std::pair<std::string, std::string>>& out) {
    item = trim(item);
    if (item.empty()) return;
    const auto blank = item.find_first_of(" \t");
    // A key with no value, such as "flag", is kept with an empty value.
    if (blank == std::string_view::npos) {
        out.emplace_back(std::string(item), std::string());
        return;
    }
    // The key ends at the first blank and the rest is trimmed and unquoted: ` gene_id "g1"` gives
    // key gene_id and value g1.
    out.emplace_back(std::string(item.substr(0, blank)), unquote(trim(item.substr(blank))));
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> columns;
    std::size_t begin = 0;
    while (true) {
        const auto tab = line.find('\t', begin);
        // Consecutive tabs give empty columns, and a line without a tab is a single column;
        // "a\t\tb" gives three columns.
        columns.push_back(line.substr(begin, tab == std::string_view::npos ? std::string_view::npos : tab - begin));
        if (tab == std::string_view::npos) return columns;
        begin = tab + 1;
    }
}

}  // namespace

const std::string* Record::attribute(std::string_view key) const {
    for (const auto& [name, value] : attributes)
        if (name == key) return &value;
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> parse_attributes(std::string_view column) {
    std::vector<std::pair<std::string, std::string>> out;
    bool quoted = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < column.size(); ++i) {
        // The quote state flips at each double quote, so a ';' inside a quoted value does not
        // split it.
        if (column[i] == '"') quoted = !quoted;
        if (column[i] == ';' && !quoted) {
            add_attribute(column.substr(begin, i - begin), out);
            begin = i + 1;
        }
    }
    // The text after the last ';' is added too; the empty item after a trailing ';' is dropped by
    // add_attribute.
    add_attribute(column.substr(begin), out);
    return out;
}

Reader::Reader(std::string path) : lines_(std::move(path)) {}

bool Reader::next(Record& record) {
    while (lines_.next(line_)) {
        // Blank lines and lines starting with '#' are skipped, not counted as records.
        if (line_.empty() || line_[0] == '#') continue;
        const auto where = [&] { return path() + ", line " + std::to_string(line_number()) + ": "; };
        const auto columns = split_tabs(line_);
        if (columns.size() != 9)
            throw std::runtime_error(where() + "expected 9 tab-separated columns, found " +
                                     std::to_string(columns.size()));
        const auto bound = [&](std::string_view text, const char* name) {
            std::int64_t value = 0;
            // from_chars must consume the whole column, so an empty column, "12a" or " 12" is
            // rejected.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || error != std::errc() || end != text.data() + text.size())
                throw std::runtime_error(where() + name + " '" + std::string(text) + "' is not a whole number");
            return value;
        };
        record.seqname.assign(columns[0]);
        record.source.assign(columns[1]);
        record.feature.assign(columns[2]);
        record.start = bound(columns[3], "start");
        record.end = bound(columns[4], "end");
        record.score.assign(columns[5]);
        record.strand.assign(columns[6]);
        record.frame.assign(columns[7]);
        // Every field of the record is overwritten, so one Record can be reused from call to call.
        record.attributes = parse_attributes(columns[8]);
        return true;
    }
    return false;
}

}  // namespace support::gtf
