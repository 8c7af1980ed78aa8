/*
 * Shared table helpers. column_data converts parsed columns into frame data, and metrics_sections
 * splits a metrics text into titled sections parsed as frames. quote_plus escapes text in URL
 * form, and read_lines_keep_ends reads a file into lines ending in "\n".
 */
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "omnibundle/Omnibundle.h"
#include "support/Files.h"

namespace omnibundle {

ColumnData column_data(const support::table::TypedColumn& column) {
    switch (column.kind) {
        case support::table::Kind::Int:
            return column.ints;
        case support::table::Kind::Real:
            return column.reals;
        case support::table::Kind::Text:
            break;
    }
    // Text keeps its missing flags only when at least one is set.
    TextColumn texts{column.texts, {}};
    if (std::find(column.missing.begin(), column.missing.end(), true) != column.missing.end())
        texts.missing = column.missing;
    return texts;
}

Frame frame_from_table(const support::table::TypedTable& table, std::vector<std::string> index) {
    Frame frame;
    frame.index = std::move(index);
    for (const auto& column : table.columns) frame.set_column(column.name, column_data(column));
    return frame;
}

std::vector<std::pair<std::string, Frame>> metrics_sections(const std::vector<std::string>& lines,
                                                            const std::string& source) {
    std::vector<std::string> titles;
    std::vector<std::size_t> title_line_nos, space_line_nos;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) {
            space_line_nos.push_back(i);
        } else if (line[0] == '#' && line.rfind("##", 0) != 0) {
            std::string title;
            for (char c : line)
                if (c != '#') title += c == ' ' ? '_' : c;
            const auto blank = " \t\r\n\v\f";
            const std::size_t begin = title.find_first_not_of(blank);
            title = begin == std::string::npos ? "" : title.substr(begin, title.find_last_not_of(blank) - begin + 1);
            titles.push_back(title);
            title_line_nos.push_back(i);
        }
    }
    std::vector<std::pair<std::string, Frame>> sections;
    // The k-th title pairs with the k-th blank line by count, not position. Titles beyond the
    // number of blank lines are dropped.
    for (std::size_t k = 0; k < titles.size() && k < space_line_nos.size(); ++k) {
        const std::size_t tl = title_line_nos[k], sl = space_line_nos[k];
        if (sl < tl + 2)
            throw std::runtime_error(source + ": the section " + titles[k] + " opened at line " +
                                     std::to_string(tl + 1) + " is closed by the blank line " + std::to_string(sl + 1) +
                                     " before its header line and data");
        support::table::ReadOptions options;
        options.label_column = false;
        options.skip_lines = tl + 1;
        options.data_lines = sl - tl - 2;
        options.blank_lines_as_rows = true;
        support::table::TypedTable table = support::table::parse_table(lines, options, source);
        std::vector<std::string> index;
        // Except in Sample_Tags, the last column becomes the row labels.
        if (titles[k] != "Sample_Tags" && !table.columns.empty()) {
            support::table::TypedTable labelled;
            labelled.labels = std::move(table.columns.back());
            table.columns.pop_back();
            index = labelled.label_texts();
        } else {
            for (std::size_t row = 0; row < table.rows(); ++row) index.push_back(std::to_string(row));
        }
        Frame frame = frame_from_table(table, std::move(index));
        bool replaced = false;
        // A repeated title replaces the earlier frame but keeps its place in the order.
        for (auto& [title, existing] : sections)
            if (title == titles[k]) {
                existing = std::move(frame);
                replaced = true;
            }
        if (!replaced) sections.emplace_back(titles[k], std::move(frame));
    }
    return sections;
}

std::string quote_plus(const std::string& text) {
    std::string out;
    // Bytes are read unsigned, so each byte of a multibyte character is escaped as uppercase %XX,
    // and buf holds "%XX" plus its terminator.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            char buf[4];
            std::snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::vector<std::string> read_lines_keep_ends(const std::string& path) {
    const std::string text = support::read_text_file(path);
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "\n", "\r" and "\r\n" each end a line, so "a\r\nb" gives {"a\n", "b"} and an empty file
        // gives no lines.
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(line + '\n');
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace omnibundle
