#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Delimited text tables with typed columns: each column is whole numbers (int64), reals
// (float64) or text, inferred from its values; a whole-number column with a missing value
// becomes reals. Truth values are not recognised: "True" stays text.
namespace support::table {

struct ReadOptions {
    char delimiter = ',';
    std::optional<char> comment;            // cuts a line there; a line that becomes empty is skipped
    bool missing_markers = true;            // empty fields and "NA", "NaN", "null", ... are missing
    bool label_column = true;               // the first column holds the row labels
    std::size_t skip_lines = 0;             // lines passed over before the header line
    std::optional<std::size_t> data_lines;  // read at most this many lines after the header
    bool blank_lines_as_rows = false;       // blank lines are rows of missing values
};

enum class Kind { Int, Real, Text };

struct TypedColumn {
    std::string name;
    Kind kind = Kind::Text;
    std::vector<std::int64_t> ints;
    std::vector<double> reals;  // NaN where missing
    std::vector<std::string> texts;
    std::vector<bool> missing;  // one flag per row
    std::size_t size() const { return missing.size(); }
    // The value's text form: decimal digits, the shortest real text, the text itself; "nan" if missing.
    std::string text_of(std::size_t row) const;
};

struct TypedTable {
    std::optional<TypedColumn> labels;  // with label_column
    std::vector<TypedColumn> columns;
    std::size_t rows() const;
    const TypedColumn* find(const std::string& name) const;
    // The labels in their text form (or "0", "1", ... without a label column).
    std::vector<std::string> label_texts() const;
};

// Reads a (plain or gzip) file; `source` errors name the file and line.
TypedTable read_table(const std::string& path, const ReadOptions& options = {});
// Parses lines already read; `source` names them in errors.
TypedTable parse_table(const std::vector<std::string>& lines, const ReadOptions& options, const std::string& source);

// Infers one column's kind from its fields.
TypedColumn infer_column(std::string name, const std::vector<std::string>& fields, bool missing_markers);

}  // namespace support::table
