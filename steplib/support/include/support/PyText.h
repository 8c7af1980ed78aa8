#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/Value.h"

// Text of numbers and values exactly as the step package's files and messages have always
// carried them: the shortest round-trip text of a real, rounding on the binary value with
// ties to even, the layout of the JSON writer and the text of lists and mappings.
namespace support {

// Shortest text that reads back to the same real: "12.0", "0.1", "1e-05", "1e+16", "nan", "-inf".
std::string repr_real(double x);
// The same layout for a single-precision real, shortened in single precision: 0.35f gives "0.35".
std::string repr_float32(float x);

// Rounds to `ndigits` decimal places (negative: tens, hundreds, ...) on the exact binary value,
// exact halves to the even neighbour: py_round(2.675, 2) == 2.67, py_round(0.125, 2) == 0.12.
// Throws std::overflow_error when the rounded value lies beyond the largest real.
double py_round(double x, int ndigits);
// Rounds to a whole number, exact halves to even (round(2.5) == 2).
double py_round(double x);

// Reads the longest leading real of `text` as strtod does in the "C" locale, whatever locale the
// process runs in: "91.50" is 91.5 also where the decimal sign is a comma. `end`, when given,
// receives the first character not read; beyond the range of reals: an infinity or a zero.
double real_from_text(const char* text, char** end = nullptr);
// `x` with `decimals` digits after the point, as printf "%.*f" prints it in the "C" locale.
std::string fixed_text(double x, int decimals);

// The text a value shows when printed: a text as itself, anything else as its repr.
std::string py_str(const Value& value);
// The repr of a value: 'text' in quotes, True/False/None, [1, 'a'], {'k': 2.0}.
std::string py_repr(const Value& value);
std::string py_repr_text(std::string_view text);

struct JsonDumpOptions {
    std::optional<int> indent;  // blanks per level; none writes everything on one line
    bool ensure_ascii = true;   // every character outside printable ASCII as \uXXXX
    bool sort_keys = false;
};

// JSON text in the layout of the step package's JSON writer: ", " and ": " on one line, or
// "," and ": " with indentation; members in insertion order; integers and reals kept apart;
// NaN and infinities as NaN, Infinity and -Infinity. No line end is added.
std::string json_dumps(const Value& value, const JsonDumpOptions& options = {});
// Writes json_dumps(value) and one line feed to `path` through a temporary name in the same folder.
void json_dump_file(const Value& value, const std::string& path, const JsonDumpOptions& options = {});

// Reads JSON text into ordered values; accepts NaN, Infinity and -Infinity. Numbers without a
// fraction or exponent are integers. Throws std::invalid_argument with the line and column of
// the fault.
Value json_loads(std::string_view text);
Value json_load_file(const std::string& path);

}  // namespace support
