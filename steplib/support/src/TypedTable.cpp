/*
 * Loads delimited text into typed columns. read_table pulls every line through a LineReader, and
 * parse_table skips leading lines, cuts comments, takes the first remaining line as the header and
 * pads each data row to the header width. infer_column then types each column as whole numbers,
 * reals or text, flagging missing markers per row. When label_column is set, the first column
 * becomes the row labels instead of a data column.
 */
#include "support/TypedTable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "support/Csv.h"
#include "support/GzipLines.h"
#include "support/PyText.h"

namespace support::table {

namespace {

// Matches are exact and case-sensitive. "" is a marker, so empty and padded fields count as
// missing whenever markers are on.
bool is_missing_marker(const std::string& field) {
    static const std::vector<std::string> markers = {"",     "#N/A", "#N/A N/A", "#NA",     "-1.#IND", "-1.#QNAN",
                                                     "-NaN", "-nan", "1.#IND",   "1.#QNAN", "<NA>",    "N/A",
                                                     "NA",   "NULL", "NaN",      "n/a",     "nan",     "null"};
    return std::find(markers.begin(), markers.end(), field) != markers.end();
}

// Only spaces are trimmed, so tabs make a field non-numeric. The result is a view into text and
// must not outlive it.
std::string_view trimmed(const std::string& text) {
    std::string_view view(text);
    while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
    while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
    return view;
}

// The leading '+' is removed because from_chars rejects it, and the whole trimmed text must parse.
// Values past the int64 range fail, so "99999999999999999999" is left to the real parse.
bool parse_int(const std::string& text, std::int64_t& out) {
    std::string_view view = trimmed(text);
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    if (view.empty()) return false;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), out);
    return error == std::errc() && end == view.data() + view.size();
}

// Follows the same rules as parse_int. from_chars also accepts "inf" and "nan" spellings, so such
// text reads as a real unless it was already caught as a missing marker.
bool parse_real(const std::string& text, double& out) {
    std::string_view view = trimmed(text);
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    if (view.empty()) return false;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), out);
    if (end != view.data() + view.size()) return false;
    // Past the range of doubles: an infinity or a zero of its sign, as strtod gives (from_chars
    // leaves `out` as it was).
    if (error == std::errc::result_out_of_range) out = real_from_text(std::string(view).c_str());
    return error == std::errc() || error == std::errc::result_out_of_range;
}

}  // namespace

// Missing rows print as "nan" in every kind, including text columns whose stored text was cleared.
std::string TypedColumn::text_of(std::size_t row) const {
    if (missing[row]) return "nan";
    switch (kind) {
        case Kind::Int:
            return std::to_string(ints[row]);
        case Kind::Real:
            return repr_real(reals[row]);
        case Kind::Text:
            return texts[row];
    }
    return {};
}

// Types each column from its non-missing fields. It is Int only when every field is whole and none
// is missing, Real when each field parses as int or real (missing rows become NaN), and Text
// otherwise, with missing rows blanked. So ["1","NA"] gives Real [1.0, NaN], ["1","2.5"] gives
// Real and ["1","x"] gives Text.
TypedColumn infer_column(std::string name, const std::vector<std::string>& fields, bool missing_markers) {
    TypedColumn column;
    column.name = std::move(name);
    column.missing.resize(fields.size(), false);
    bool ints = true, reals = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (missing_markers && is_missing_marker(fields[i])) {
            column.missing[i] = true;
            continue;
        }
        std::int64_t whole;
        double real;
        if (ints && !parse_int(fields[i], whole)) ints = false;
        // Once one field fails the whole-number parse, that field and all later ones are tested as
        // reals. Earlier fields were whole numbers, which also parse as reals.
        if (!ints && reals && !parse_real(fields[i], real)) reals = false;
    }
    const bool any_missing = std::find(column.missing.begin(), column.missing.end(), true) != column.missing.end();
    if (ints && !any_missing) {
        column.kind = Kind::Int;
        // Reparses each field into the int vector; the first pass already showed that every field
        // parses.
        for (const std::string& field : fields) parse_int(field, column.ints.emplace_back());
    } else if (ints || reals) {
        column.kind = Kind::Real;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            double& value = column.reals.emplace_back(std::nan(""));
            if (!column.missing[i]) parse_real(fields[i], value);
        }
    } else {
        column.kind = Kind::Text;
        column.texts = fields;
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (column.missing[i]) column.texts[i].clear();
    }
    return column;
}

// The labels count rows when present, so a table whose only column is the label column still
// reports its rows.
std::size_t TypedTable::rows() const {
    if (labels) return labels->size();
    return columns.empty() ? 0 : columns.front().size();
}

const TypedColumn* TypedTable::find(const std::string& name) const {
    for (const TypedColumn& column : columns)
        if (column.name == name) return &column;
    return nullptr;
}

std::vector<std::string> TypedTable::label_texts() const {
    std::vector<std::string> texts;
    // Without a label column the texts are row numbers counting from "0".
    for (std::size_t row = 0; row < rows(); ++row) texts.push_back(labels ? labels->text_of(row) : std::to_string(row));
    return texts;
}

TypedTable parse_table(const std::vector<std::string>& lines, const ReadOptions& options, const std::string& source) {
    // Builds the error prefix from the 1-based position among all lines, skipped ones included, so
    // index 4 gives "source:5".
    const auto where = [&](std::size_t index) { return source + ":" + std::to_string(index + 1); };
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    bool have_header = false;
    std::size_t data_read = 0;
    // The limit is checked before each line once the header is in, so it caps data rows (blank
    // rows included) rather than file lines.
    for (std::size_t i = options.skip_lines; i < lines.size(); ++i) {
        if (have_header && options.data_lines && data_read == *options.data_lines) break;
        std::string line = lines[i];
        if (options.comment) {
            const std::size_t at = line.find(*options.comment);
            if (at != std::string::npos) {
                line.resize(at);
                // A line that becomes empty after its comment is cut is dropped even when blank
                // lines count as rows.
                if (line.empty()) continue;
            }
        }
        // Blank lines before the header are always skipped. After the header they become rows only
        // with blank_lines_as_rows, and every field of such a row is then padded empty.
        if (line.empty() && !(have_header && options.blank_lines_as_rows)) continue;
        std::vector<std::string> fields;
        try {
            fields = csv::parse_line(line, options.delimiter);
        } catch (const std::exception& e) {
            throw std::runtime_error(where(i) + ": " + e.what());
        }
        if (!have_header) {
            header = std::move(fields);
            have_header = true;
            continue;
        }
        ++data_read;
        // Longer rows are errors. Shorter rows are padded with empty fields, which read as missing
        // when markers are on.
        if (fields.size() > header.size())
            throw std::runtime_error(where(i) + ": expected " + std::to_string(header.size()) + " fields, saw " +
                                     std::to_string(fields.size()));
        fields.resize(header.size());
        rows.push_back(std::move(fields));
    }
    if (!have_header) throw std::runtime_error(source + ": no header line");
    if (options.label_column && header.empty()) throw std::runtime_error(source + ": no label column");
    TypedTable table;
    for (std::size_t c = 0; c < header.size(); ++c) {
        std::vector<std::string> fields;
        fields.reserve(rows.size());
        for (const auto& row : rows) fields.push_back(row[c]);
        TypedColumn column = infer_column(header[c], fields, options.missing_markers);
        // The label column is typed in the same way as any other column.
        if (c == 0 && options.label_column)
            table.labels = std::move(column);
        else
            table.columns.push_back(std::move(column));
    }
    return table;
}

// The whole file is read into memory before parsing, and the path serves as the source in error
// messages.
TypedTable read_table(const std::string& path, const ReadOptions& options) {
    LineReader reader(path);
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line)) lines.push_back(line);
    return parse_table(lines, options, path);
}

}  // namespace support::table
