/*
 * Turns Value trees and plain numbers into text, following Python's conventions, and parses JSON
 * back into Values. Reals are written as the shortest text that reads back to the same value,
 * which comes from std::to_chars and is then laid out as fixed or scientific notation. Rounding
 * works on the exact decimal expansion, and text is read back through a C-locale strtod.
 * json_dumps drives a recursive dump that carries the nesting level for indentation. JsonReader
 * walks one string_view with a single cursor and a depth counter, and every parse error goes
 * through fail, which reports the line and column.
 */
#include "support/PyText.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/Files.h"

namespace support {

namespace {

// Splits the shortest round-trip form of a finite, non-zero |x| (in its own precision) into its
// digits and the decimal exponent of the first digit (x = d.ddd * 10^exponent).
template <typename Real>
void shortest_digits(Real x, std::string& digits, int& exponent) {
    char buf[64];
    // With no precision given, to_chars writes the shortest text that reads back to the same value
    // in Real's own type. For example, 123.45 gives "1.2345e+02", so digits becomes "12345" and
    // exponent becomes 2.
    auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(x), std::chars_format::scientific);
    std::string_view text(buf, res.ptr - buf);
    auto e = text.find('e');
    digits.clear();
    for (char c : text.substr(0, e))
        if (c != '.') digits.push_back(c);
    // The exponent text after 'e' keeps its sign and leading zeros, which atoi accepts: "-03"
    // gives -3.
    exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
}

// Uses scientific notation when the first digit's exponent is below -4 or at least 16, and
// positional notation otherwise. Positional results always contain a point, so an integral value
// still reads as a real, for example "100.0".
template <typename Real>
std::string shortest_real_text(Real x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // Zero is handled here because shortest_digits needs a non-zero value. The sign bit is checked
    // so that -0.0 keeps its minus sign.
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    std::string digits;
    int exponent = 0;
    shortest_digits(x, digits, exponent);
    std::string out = std::signbit(x) ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        // The exponent always has a sign and at least two digits. For example, 1.5e-5 has exponent
        // -5 and becomes "1.5e-05", and 1e16 becomes "1e+16".
        std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + ebuf;
    }
    // -exponent-1 zeros go between the point and the digits. For example, 0.001 has digits "1" and
    // exponent -3, which gives "0." + "00" + "1".
    if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    // The integer part takes exponent+1 digits. When there are fewer digits than that, it is
    // padded with zeros. For example, 100 has digits "1" and exponent 2, which gives "1" + "00" +
    // ".0".
    if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
    // Splits the digits at int_len. For example, digits "12345" with exponent 2 split after three
    // digits into "123.45".
    return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

}  // namespace

std::string repr_real(double x) { return shortest_real_text(x); }

// Parses with a "C" locale that is created once, so the decimal point is always '.', whatever
// locale the process has set.
double real_from_text(const char* text, char** end) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, end, c_locale);
}

std::string fixed_text(double x, int decimals) {
    // Room for the 309 integer digits of the largest real, a sign, a point and the decimals.
    std::vector<char> buf(static_cast<std::size_t>(decimals) + 400);
    // A fixed format with an explicit precision is rounded from the exact binary value, not from
    // its shortest text. For example, 2.675 is stored slightly below 2.675, so 2 decimals give
    // "2.67".
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
    return std::string(buf.data(), res.ptr);
}

// Formatting in float precision keeps the float's own shortest digits. For example, 0.1f gives
// "0.1", not the longer digits of its double value.
std::string repr_float32(float x) { return shortest_real_text(x); }

namespace {

// Exact decimal expansion of |x| as integer digits and fraction digits (glibc prints exactly).
void exact_decimal(double x, std::string& int_part, std::string& frac_part) {
    // 1100 decimals cover the whole exact expansion of any double, since the smallest subnormal,
    // 2^-1074, has 1074 fraction digits. The fraction therefore holds every digit that is not
    // zero.
    const std::string text = fixed_text(std::fabs(x), 1100);
    auto dot = text.find('.');
    int_part = text.substr(0, dot);
    frac_part = text.substr(dot + 1);
}

// Rounds |x| to a multiple of 10^(-ndigits) for ndigits < 0, ties to even, on the exact value.
double round_to_tens(double x, int ndigits) {
    std::string int_part, frac_part;
    exact_decimal(x, int_part, frac_part);
    // drop is the number of trailing integer digits that become zeros. For example, ndigits -2
    // rounds to hundreds and drops 2 digits.
    const auto drop = static_cast<std::size_t>(-ndigits);
    // With more digits dropped than the integer part has, |x| is below a tenth of 10^drop, so it
    // is less than half a step and rounds to a zero that keeps x's sign.
    if (drop > int_part.size()) return std::copysign(0.0, x);
    std::string kept = int_part.substr(0, int_part.size() - drop);
    // rest keeps the fraction digits, so a value just over an exact half, such as 25.0000001
    // rounded to tens, counts as above half.
    std::string rest = int_part.substr(int_part.size() - drop) + frac_part;
    const bool above_half = rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
    const bool exact_half = rest[0] == '5' && !above_half;
    const int last = kept.empty() ? 0 : kept.back() - '0';
    // An exact half rounds to the even neighbour. For example, 150 at ndigits -2 keeps "1" with
    // rest "50…", which is odd, so it rounds up to 200. With 50, kept is empty, last counts as 0,
    // and the result is 0.
    bool up = above_half || (exact_half && last % 2 == 1);
    // When every integer digit is dropped, the kept part is "0" so that a round-up can turn it
    // into 1. For example, 70 at ndigits -2 becomes "1" + "00".
    if (kept.empty()) kept = "0";
    if (up) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[i] == '9') kept[i--] = '0';
        if (i < 0)
            kept.insert(kept.begin(), '1');
        else
            ++kept[i];
    }
    // The result is rebuilt as an integer string and parsed. A value above the largest double
    // parses as infinity, which is reported as overflow.
    double result = real_from_text((kept + std::string(drop, '0')).c_str());
    if (std::isinf(result)) throw std::overflow_error("rounded value too large to represent");
    return std::copysign(result, x);
}

}  // namespace

// Rounds to ndigits decimal places. Non-finite values and both zeros are returned unchanged.
// Negative ndigits round to tens, hundreds and so on through round_to_tens, and other values go
// through correctly rounded fixed text.
double py_round(double x, int ndigits) {
    if (!std::isfinite(x) || x == 0) return x;
    if (ndigits > 323) return x;
    // At ndigits -309 or below, the step is at least 10^309, and more than twice any finite
    // double, so every value rounds to zero.
    if (ndigits < -308) return std::copysign(0.0, x);
    if (ndigits < 0) return round_to_tens(x, ndigits);
    // Rounds with fixed_text and reads the result back. For example, 2.5 with 0 decimals gives "2"
    // and returns 2.0, and 0.125 with 2 decimals gives "0.12".
    double result = real_from_text(fixed_text(x, ndigits).c_str());
    if (std::isinf(result)) throw std::overflow_error("rounded value too large to represent");
    return result;
}

double py_round(double x) { return py_round(x, 0); }

// Quotes text the way Python's repr does. Text containing a single quote but no double quote is
// wrapped in double quotes, and everything else is wrapped in single quotes, with the chosen quote
// escaped inside. Bytes from 0x80 up are copied unchanged, so UTF-8 passes through.
std::string py_repr_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

// Builds Python-style repr text by visiting the variant in Value::v. Lists and dicts recurse
// through py_repr, so strings nested inside them are always quoted, and dict entries come out in
// the Dict's iteration order.
std::string py_repr(const Value& value) {
    struct Visitor {
        std::string operator()(None) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return repr_real(d); }
        std::string operator()(const std::string& s) const { return py_repr_text(s); }
        std::string operator()(const List& l) const {
            std::string out = "[";
            for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + py_repr(l[i]);
            return out + "]";
        }
        std::string operator()(const Dict& d) const {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : d) {
                out += (first ? "" : ", ") + py_repr_text(key) + ": " + py_repr(item);
                first = false;
            }
            return out + "}";
        }
    };
    return std::visit(Visitor{}, value.v);
}

std::string py_str(const Value& value) {
    // Only a top-level string is returned unquoted. A string inside a list or dict still gets
    // quoted through py_repr.
    if (value.is_text()) return value.as_text();
    return py_repr(value);
}

// ---------------------------------------------------------------- JSON writer

namespace {

// Decodes one UTF-8 sequence at text[i]; a malformed byte is taken as itself (U+0080..U+00FF).
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 110xxxxx gives 2, 1110xxxx gives 3, and 11110xxx
    // gives 4. A continuation byte or any byte from 0xF8 up gives 0 and is treated as malformed.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // For a malformed or truncated sequence, only the lead byte is consumed, and it is returned as
    // a code point, so decoding always moves forward.
    if (len == 0 || i + len > text.size()) {
        ++i;
        return c;
    }
    // Masks off the length marker bits. For example, "\xC3\xA9" gives 0xC3 & 0x1F = 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc >> 6) != 0x2) {
            ++i;
            return c;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    return cp;
}

void append_u_escape(std::string& out, unsigned unit) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "\\u%04x", unit);
    out += buf;
}

void append_json_text(std::string& out, std::string_view text, bool ensure_ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        switch (ch) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default:
                break;
        }
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
            append_u_escape(out, c);
            ++i;
        } else if (!ensure_ascii || c < 0x7f) {
            out += ch;
            ++i;
        } else {
            char32_t cp = next_code_point(text, i);
            if (cp >= 0x10000) {
                cp -= 0x10000;
                append_u_escape(out, 0xD800 + static_cast<unsigned>(cp >> 10));
                append_u_escape(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
            } else {
                append_u_escape(out, static_cast<unsigned>(cp));
            }
        }
    }
    out += '"';
}

// Writes NaN and the infinities as the bare tokens NaN, Infinity and -Infinity, which JsonReader
// also accepts. Every other value uses the same shortest text as repr_real.
std::string json_real(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return repr_real(d);
}

// Appends value to out. level is the nesting depth of the value and is used only for indentation
// when options.indent is set.
void dump(std::string& out, const Value& value, const JsonDumpOptions& options, int level) {
    const bool pretty = options.indent.has_value();
    // In pretty mode a newline follows each comma, so the separator has no trailing space. Compact
    // output uses ", ". Keys are always followed by ": ".
    const std::string item_sep = pretty ? "," : ", ";
    auto newline = [&](int depth) {
        // Starts a new line indented by indent*depth spaces. An indent of 0 still breaks lines but
        // adds no spaces. For example, indent 2 turns [1,2] into "[\n  1,\n  2\n]".
        if (pretty) out += "\n" + std::string(static_cast<std::size_t>(*options.indent * depth), ' ');
    };
    if (value.is_none()) {
        out += "null";
    } else if (value.is_bool()) {
        out += value.as_bool() ? "true" : "false";
    } else if (value.is_int()) {
        out += std::to_string(value.as_int());
    } else if (value.is_real()) {
        out += json_real(value.as_real());
    } else if (value.is_text()) {
        append_json_text(out, value.as_text(), options.ensure_ascii);
    } else if (value.is_list()) {
        const List& list = value.as_list();
        // An empty container stays on one line even in pretty mode.
        if (list.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += item_sep;
            newline(level + 1);
            dump(out, list[i], options, level + 1);
        }
        newline(level);
        out += ']';
    } else {
        const Dict& dict = value.as_dict();
        if (dict.empty()) {
            out += "{}";
            return;
        }
        // Sorts pointers to the entries, so the Dict itself is left untouched. The stable sort
        // compares keys bytewise.
        std::vector<const Dict::Item*> items;
        for (const auto& item : dict) items.push_back(&item);
        if (options.sort_keys)
            std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
        out += '{';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += item_sep;
            newline(level + 1);
            append_json_text(out, items[i]->first, options.ensure_ascii);
            out += ": ";
            dump(out, items[i]->second, options, level + 1);
        }
        newline(level);
        out += '}';
    }
}

}  // namespace

std::string json_dumps(const Value& value, const JsonDumpOptions& options) {
    std::string out;
    dump(out, value, options, 0);
    return out;
}

// The file content is the same text as json_dumps, plus a trailing newline.
void json_dump_file(const Value& value, const std::string& path, const JsonDumpOptions& options) {
    write_text_file(path, json_dumps(value, options) + "\n");
}

// ---------------------------------------------------------------- JSON reader

namespace {

// A recursive-descent JSON reader over a borrowed string_view, which must outlive it. pos_ is the
// only cursor, and each read_* method starts at pos_ and leaves pos_ just past what it consumed.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Arrays and objects nest at most this deep; a deeper document is refused instead of
    // exhausting the stack (the reader, the values and their destruction recurse per level).
    static constexpr int kMaxDepth = 1000;

    // Only whitespace may follow the single top-level value. Anything else fails, pointing at the
    // first extra character.
    Value read_document() {
        Value v = read_value();
        skip_blank();
        if (pos_ != text_.size()) fail("extra data after the JSON value");
        return v;
    }

private:
    // Converts pos_ into a 1-based line and column by counting '\n' characters. Columns count
    // bytes, not characters.
    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw std::invalid_argument("JSON: " + what + " at line " + std::to_string(line) + " column " +
                                    std::to_string(column));
    }

    void skip_blank() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // Consumes word only if it appears in full at pos_. Otherwise pos_ is left unchanged.
    bool take(std::string_view word) {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    Value read_value() {
        skip_blank();
        if (pos_ >= text_.size()) fail("expecting a value");
        const char c = text_[pos_];
        if (c == '{' || c == '[') {
            // Checks the depth before entering a container, so at most kMaxDepth containers are
            // ever open at once.
            if (depth_ == kMaxDepth)
                fail("arrays and objects nested deeper than " + std::to_string(kMaxDepth) + " levels");
            ++depth_;
            Value v = c == '{' ? read_object() : read_array();
            --depth_;
            return v;
        }
        if (c == '"') return Value(read_text());
        if (take("null")) return Value();
        if (take("true")) return Value(true);
        if (take("false")) return Value(false);
        // NaN, Infinity and -Infinity are accepted, matching what json_real writes. -Infinity is
        // tested before the number branch because it also starts with '-'.
        if (take("NaN")) return Value(std::nan(""));
        if (take("Infinity")) return Value(HUGE_VAL);
        if (take("-Infinity")) return Value(-HUGE_VAL);
        if (c == '-' || (c >= '0' && c <= '9')) return read_number();
        fail("expecting a value");
    }

    // Reads the JSON number grammar: an optional '-', then either a single '0' or a run of digits,
    // then an optional fraction and an optional exponent. For example, "01" reads only "0", and
    // the '1' then fails as extra data.
    Value read_number() {
        const std::size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        auto digits = [&] {
            std::size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        if (pos_ < text_.size() && text_[pos_] == '0')
            ++pos_;
        else if (digits() == 0)
            fail("expecting a value");
        bool real = false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) fail("expecting digits after the decimal point");
            real = true;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (digits() == 0) fail("expecting digits in the exponent");
            real = true;
        }
        const std::string number(text_.substr(start, pos_ - start));
        // A fraction or an exponent makes the number a real, so "1e2" becomes 100.0. Without
        // either, it is an int64, and "-0" becomes integer 0.
        if (real) return Value(real_from_text(number.c_str()));
        std::int64_t i = 0;
        auto res = std::from_chars(number.data(), number.data() + number.size(), i);
        if (res.ec != std::errc()) {
            // Moves the cursor back so that the error points at the start of the integer, not its
            // end.
            pos_ = start;
            fail("integer " + number + " does not fit a signed 64-bit value");
        }
        return Value(i);
    }

    unsigned read_hex4() {
        if (pos_ + 4 > text_.size()) fail("incomplete \\u escape");
        unsigned unit = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = text_[pos_++];
            unit <<= 4;
            if (h >= '0' && h <= '9')
                unit |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                unit |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                unit |= static_cast<unsigned>(h - 'A' + 10);
            else
                fail("invalid \\u escape");
        }
        return unit;
    }

    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string read_text() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') return out;
            // Control bytes must be escaped inside strings, while other bytes, including UTF-8
            // sequences, are copied without decoding.
            if (static_cast<unsigned char>(c) < 0x20) fail("invalid control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) fail("unterminated string");
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    char32_t cp = read_hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                        const std::size_t save = pos_;
                        pos_ += 2;
                        unsigned low = read_hex4();
                        if (low >= 0xDC00 && low < 0xE000)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else
                            pos_ = save;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    fail("invalid escape");
            }
        }
    }

    // After a comma, read_value must find a value, so a trailing comma as in "[1,]" fails with
    // "expecting a value".
    Value read_array() {
        ++pos_;
        List list;
        skip_blank();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return Value(std::move(list));
        }
        while (true) {
            list.push_back(read_value());
            skip_blank();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return Value(std::move(list));
            }
            fail("expecting ',' or ']'");
        }
    }

    Value read_object() {
        ++pos_;
        Dict dict;
        skip_blank();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return Value(std::move(dict));
        }
        while (true) {
            skip_blank();
            // Keys must be strings, and a trailing comma before '}' fails here.
            if (pos_ >= text_.size() || text_[pos_] != '"') fail("expecting a property name in double quotes");
            std::string key = read_text();
            skip_blank();
            if (pos_ >= text_.size() || text_[pos_] != ':') fail("expecting ':' delimiter");
            ++pos_;
            // Every pair goes through Dict::set in document order, so a repeated key is handled by
            // whatever set does.
            dict.set(key, read_value());
            skip_blank();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return Value(std::move(dict));
            }
            fail("expecting ',' or '}'");
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // Counts the arrays and objects that are currently open, and is compared against kMaxDepth.
    int depth_ = 0;
};

}  // namespace

Value json_loads(std::string_view text) { return JsonReader(text).read_document(); }

Value json_load_file(const std::string& path) {
    const std::string text = read_text_file(path);
    try {
        return json_loads(text);
    } catch (const std::invalid_argument& e) {
        // Only parse errors get the path as a prefix. Errors from read_text_file propagate
        // unchanged.
        throw std::invalid_argument(path + ": " + e.what());
    }
}

}  // namespace support
