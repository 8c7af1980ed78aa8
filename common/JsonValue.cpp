/*
 * Implements a JSON value held as a type tag plus separate fields: text, a number variant (empty,
 * unsigned, signed or long double), a boolean, an element vector and a member map. Since the
 * members live in a `std::map`, keys are kept and written in ascending byte order, and a duplicate
 * key in parsed text keeps its last value. Parsing is recursive descent over a `ParseFrame` of
 * begin, current and end pointers, and errors carry the byte offset from `begin`. The non-const
 * `operator[]` and `_element` turn a null or undefined value into an object or array on first use.
 * `stringify` writes compact JSON, while `operator std::string` gives a looser text form.
 */
#include "JsonValue.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "NumberText.h"

namespace {

// Error message buffers hold (context length + 198) bytes rounded down to a multiple of 128.
size_t messageCapacity(const char* context) { return (std::strlen(context) + 198) & ~size_t(127); }

// Only JSON's four whitespace characters count; other control bytes are left for the parser to
// reject.
bool isWhitespace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void appendEscaped(std::string& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
                    out += code;
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

// ---- ParseError -------------------------------------------------------------------------------

JsonValue::ParseError::ParseError(const char* context, uint64_t position, char character) {
    char text[128];
    // Only printable characters other than space are shown as themselves. Space, control bytes and
    // bytes from 0x80 up (negative as signed char) are shown in hex, so byte 0xC3 appears as
    // 'xc3'.
    if (static_cast<signed char>(character) >= '!')
        std::snprintf(text, sizeof text, "Unexpected character '%c' in stream at position %" PRIu64, character,
                      position);
    else
        std::snprintf(text, sizeof text, "Unexpected character 'x%.2hhx' in stream at position %" PRIu64,
                      static_cast<unsigned char>(character), position);
    _setMessage(context, text);
}

JsonValue::ParseError::ParseError(const char* context, uint64_t position, const std::string& reason) {
    _setMessage(context, reason + " at position " + std::to_string(position));
}

void JsonValue::ParseError::_setMessage(const char* context, const std::string& text) {
    _message = std::string(context) + ": " + text;
    const size_t capacity = messageCapacity(context);
    // The message is cut to one byte below the capacity. For example, context "parseValue" (10
    // bytes) gives (10 + 198) & ~127 = 128, so at most 127 bytes are kept.
    if (_message.size() >= capacity) _message.resize(capacity - 1);
}

// ---- Construction and assignment --------------------------------------------------------------

JsonValue::JsonValue(JsonValue&& other) noexcept { *this = std::move(other); }

// Copy first, then move: if the copy throws, this value is left unchanged.
JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        JsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this == &other) return *this;
    // The source may be an element or member of this value (value = std::move(value["key"])), so
    // it is emptied completely before this value's own elements and members are released.
    const Type type = std::exchange(other._type, UNDEFINED);
    std::string text = std::move(other._text);
    const Number number = other._number;
    const bool boolean = other._boolean;
    std::vector<JsonValue> elements = std::move(other._elements);
    std::map<std::string, JsonValue> members = std::move(other._members);
    other._clear();
    // By now `other` has been through `_clear` and is UNDEFINED, even when it was part of this
    // value.
    _type = type;
    _text = std::move(text);
    _number = number;
    _boolean = boolean;
    _elements = std::move(elements);
    _members = std::move(members);
    return *this;
}

JsonValue& JsonValue::operator=(const std::string& text) {
    // A copy up to the first NUL, taken first: the text may belong to this value.
    std::string copy(text.c_str());
    _clear();
    _type = STRING;
    _text.swap(copy);
    return *this;
}

// The rvalue form delegates to the const one, so it truncates at a NUL the same way.
JsonValue& JsonValue::operator=(std::string&& text) { return *this = static_cast<const std::string&>(text); }

// Every field is reset, not only the tag, so no data of the old type lingers behind a new one.
void JsonValue::_clear() {
    _type = UNDEFINED;
    _text.clear();
    _number = std::monostate();
    _boolean = false;
    _elements.clear();
    _members.clear();
}

// Turns a null or undefined value into an empty object or array; keeps a value of that type.
void JsonValue::_become(Type type) {
    // A value of any other type would be cleared too; each caller rejects those types before
    // calling.
    if (_type == type) return;
    _clear();
    _type = type;
}

// ---- Access -----------------------------------------------------------------------------------

const std::string& JsonValue::getTypeString() const {
    static const std::map<Type, std::string> TypeStringMap = {
        {OBJECT, "object"},   {ARRAY, "array"},     {STRING, "string"},      {NUMBER, "number"},
        {BOOLEAN, "boolean"}, {NULL_VALUE, "null"}, {UNDEFINED, "undefined"}};
    // `at` throws `std::out_of_range` for a tag missing from the map.
    return TypeStringMap.at(_type);
}

std::vector<std::string> JsonValue::keys() const {
    // The names come out in the map's ascending order.
    if (_type != OBJECT) throw std::runtime_error("Operation 'keys()' is not defined for non-object type");
    std::vector<std::string> names;
    names.reserve(_members.size());
    for (const auto& member : _members) names.push_back(member.first);
    return names;
}

size_t JsonValue::size() const {
    switch (_type) {
        case ARRAY:
            return _elements.size();
        case STRING:
            // For a string this is a count of bytes, not of characters.
            return _text.size();
        case OBJECT:
            return _members.size();
        default:
            throw std::runtime_error("Operation 'size()' is not defined for type: " + getTypeString());
    }
}

JsonValue& JsonValue::operator[](const std::string& key) {
    if (_type != OBJECT && _type != NULL_VALUE && _type != UNDEFINED)
        throw std::runtime_error("Cannot access member key ( " + key + " ) from non-object type: " + getTypeString());
    // A missing key is inserted as a default-constructed value, so a read through this overload
    // also adds the key.
    _become(OBJECT);
    return _members[key];
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
    if (_type != OBJECT)
        throw std::runtime_error("Cannot access member key ( " + key + " ) from non-object type: " + getTypeString());
    // A missing key throws `std::out_of_range` here instead of being inserted.
    return _members.at(key);
}

JsonValue& JsonValue::_element(uint64_t index, bool fromEnd) {
    if (_type != ARRAY && _type != NULL_VALUE && _type != UNDEFINED)
        throw std::runtime_error("Cannot access element from non-array type: " + getTypeString());
    _become(ARRAY);
    // A `fromEnd` index counts back from the end: 1 is the last element. An index larger than the
    // size throws.
    if (fromEnd) {
        if (index > _elements.size())
            throw std::out_of_range("Negative indices may not exceed the length of the array");
        return _elements[_elements.size() - index];
    }
    // A forward index past the end grows the array with default values. For example, index 5 on 2
    // elements makes the size 6.
    if (index >= _elements.size()) _elements.resize(index + 1);
    return _elements[index];
}

JsonValue::iterator JsonValue::begin() {
    if (_type == ARRAY) return iterator(_elements.begin());
    if (_type == OBJECT) return iterator(_members.begin());
    throw std::runtime_error("Cannot create iterator for non-iterable type: " + getTypeString());
}

JsonValue::iterator JsonValue::end() {
    if (_type == ARRAY) return iterator(_elements.end());
    if (_type == OBJECT) return iterator(_members.end());
    throw std::runtime_error("Cannot create iterator for non-iterable type: " + getTypeString());
}

JsonValue::const_iterator JsonValue::begin() const {
    if (_type == ARRAY) return const_iterator(_elements.cbegin());
    if (_type == OBJECT) return const_iterator(_members.cbegin());
    throw std::runtime_error("Cannot create const iterator for non-iterable type: " + getTypeString());
}

JsonValue::const_iterator JsonValue::end() const {
    if (_type == ARRAY) return const_iterator(_elements.cend());
    if (_type == OBJECT) return const_iterator(_members.cend());
    throw std::runtime_error("Cannot create const iterator for non-iterable type: " + getTypeString());
}

// ---- Conversion to text -----------------------------------------------------------------------

std::string JsonValue::_numberText() const {
    char text[128];
    // Each alternative of the number variant is written in its own form; an empty variant (no
    // number parsed) becomes "NaN".
    if (const auto* value = std::get_if<uint64_t>(&_number))
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(*value));
    else if (const auto* value = std::get_if<int64_t>(&_number))
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(*value));
    else if (const auto* value = std::get_if<long double>(&_number))
        return scientificText(*value, 21);
    else
        return "NaN";
    return text;
}

JsonValue::operator std::string() const {
    switch (_type) {
        case OBJECT:
            return "[object Object]";
        // Elements are joined by commas without brackets, recursively, so [1,[2,3]] gives "1,2,3".
        case ARRAY: {
            std::string text;
            for (size_t i = 0; i < _elements.size(); ++i) {
                if (i > 0) text += ',';
                text += static_cast<std::string>(_elements[i]);
            }
            return text;
        }
        case STRING:
            // Strings come out unquoted and unescaped, unlike in `stringify`.
            return _text;
        case NUMBER:
            return _numberText();
        case BOOLEAN:
            return _boolean ? "true" : "false";
        case NULL_VALUE:
            return "null";
        default:
            // An undefined value has no text form and throws.
            throw std::bad_cast();
    }
}

std::string JsonValue::stringify() const {
    std::string out;
    _writeTo(out);
    return out;
}

// No whitespace is written. An undefined value, like null, is written as null, so every output is
// valid JSON.
void JsonValue::_writeTo(std::string& out) const {
    switch (_type) {
        case OBJECT: {
            out += '{';
            const char* separator = "";
            for (const auto& [name, value] : _members) {
                out += separator;
                out += '"';
                appendEscaped(out, name);
                out += "\":";
                value._writeTo(out);
                separator = ",";
            }
            out += '}';
            break;
        }
        case ARRAY: {
            out += '[';
            const char* separator = "";
            for (const JsonValue& element : _elements) {
                out += separator;
                element._writeTo(out);
                separator = ",";
            }
            out += ']';
            break;
        }
        case STRING:
            out += '"';
            appendEscaped(out, _text);
            out += '"';
            break;
        case NUMBER:
            out += _numberText();
            break;
        case BOOLEAN:
            out += _boolean ? "true" : "false";
            break;
        default:
            out += "null";
            break;
    }
}

// ---- Reading ----------------------------------------------------------------------------------

namespace {

void skipWhitespace(const char*& position, const char* end) {
    while (position < end && isWhitespace(*position)) ++position;
}

[[noreturn]] void failAt(const char* context, const char* begin, const char* position) {
    // `position` may equal the end. Reading the character there is valid only because every frame
    // ends at the NUL of a `std::string`'s `c_str()`, which is then reported as 'x00'.
    throw JsonValue::ParseError(context, static_cast<uint64_t>(position - begin), *position);
}

// Steps over the opening bracket of an object or array and the whitespace after it.
void enterContainer(const char* context, char opening, const char* begin, const char*& position, const char* end,
                    uint64_t depth) {
    if (*position != opening) failAt(context, begin, position);
    // Depth counts open containers, with the outermost at 1, so text nested exactly MAX_NESTING
    // levels deep is still accepted.
    if (depth > JsonValue::MAX_NESTING)
        throw JsonValue::ParseError(context, static_cast<uint64_t>(position - begin),
                                    "Nesting deeper than " + std::to_string(JsonValue::MAX_NESTING) + " levels");
    ++position;
    skipWhitespace(position, end);
}

}  // namespace

void JsonValue::parse(const std::string& text) {
    // The value is cleared first, and again on any exception, so a failed parse never leaves a
    // partly built value behind.
    _clear();
    // The frame points into `c_str()`, so the NUL at `end` is readable. The unbounded `*p` tests
    // in the parsers stop there, since '\0' is none of the characters they expect.
    ParseFrame frame{text.c_str(), text.c_str(), text.c_str() + text.size()};
    try {
        _parseValue(frame, 0);
    } catch (...) {
        _clear();
        throw;
    }
}

void JsonValue::_parseValue(ParseFrame& frame, uint64_t depth) {
    skipWhitespace(frame.position, frame.end);
    // The first non-whitespace character picks the parser. Only containers go one level deeper.
    const char c = *frame.position;
    if (c == '"')
        _parseString(frame);
    else if (isDigit(c) || c == '-')
        _parseNumber(frame);
    else if (c == '{')
        _parseObject(frame, depth + 1);
    else if (c == '[')
        _parseArray(frame, depth + 1);
    else
        _parseLiteral(frame);
    // Skipping the trailing whitespace lets the container parsers test the next character directly
    // for ',', ':' or a closing bracket.
    skipWhitespace(frame.position, frame.end);
}

// Only the word itself is consumed; whatever follows is left for the caller to check.
void JsonValue::_parseLiteral(ParseFrame& frame) {
    const auto startsWith = [&](const char* word) {
        const size_t length = std::strlen(word);
        return static_cast<size_t>(frame.end - frame.position) >= length &&
               std::memcmp(frame.position, word, length) == 0;
    };
    if (startsWith("true")) {
        _type = BOOLEAN;
        _boolean = true;
        frame.position += 4;
    } else if (startsWith("false")) {
        _type = BOOLEAN;
        _boolean = false;
        frame.position += 5;
    } else if (startsWith("null")) {
        _type = NULL_VALUE;
        frame.position += 4;
    } else {
        failAt("parseValue", frame.begin, frame.position);
    }
}

void JsonValue::_parseNumber(ParseFrame& frame) {
    static const char* const CONTEXT = "parseNumber";
    const char* start = frame.position;
    const char*& p = frame.position;
    // The kind decides the stored type: no sign, fraction or exponent gives uint64_t; a leading
    // '-' alone gives int64_t; a fraction or exponent gives long double. For example, "7" is
    // unsigned, "-7" is signed and "7e2" is real.
    enum { UNSIGNED, SIGNED, REAL } kind = UNSIGNED;
    if (*p == '-') {
        kind = SIGNED;
        ++p;
        if (!isDigit(*p)) failAt(CONTEXT, frame.begin, p);
    }
    // A leading 0 ends the integer part at once.
    if (*p == '0') {
        ++p;
    } else {
        while (isDigit(*p)) ++p;
    }
    if (*p == '.') {
        kind = REAL;
        ++p;
        while (isDigit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
        kind = REAL;
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!isDigit(*p)) failAt(CONTEXT, frame.begin, p);
        while (isDigit(*p)) ++p;
    }
    // Convert exactly the characters read, so that 01 stays the number 0.
    const std::string digits(start, p);
    if (kind == UNSIGNED)
        _number = static_cast<uint64_t>(std::strtoull(digits.c_str(), nullptr, 10));
    else if (kind == SIGNED)
        _number = static_cast<int64_t>(std::strtoll(digits.c_str(), nullptr, 10));
    else
        _number = parseLeadingLongReal(digits.c_str());
    _type = NUMBER;
}

namespace {

// The caller has already checked the four digits. `c | 0x20` lowercases a letter, so "00E9" and
// "00e9" both give 233.
uint32_t hexValue(const char* digits) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = digits[i];
        value = value * 16 + static_cast<uint32_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

// Encodes a code point as one to four UTF-8 bytes by its size. For example, 0xE9 gives the two
// bytes C3 A9, and a surrogate pair yields at most 0x10FFFF, four bytes.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Reads the four hex digits of a \u escape at `p` (just after the 'u'), moving past them.
uint32_t readHexEscape(const char* context, const char* begin, const char*& p, const char* end) {
    for (int i = 0; i < 4; ++i)
        if (p + i >= end || !isHexDigit(p[i])) failAt(context, begin, p + i);
    const uint32_t value = hexValue(p);
    p += 4;
    return value;
}

// Decodes the escape after a backslash at `p` into `out`: the simple escapes and \u, with a UTF-16
// surrogate pair giving one character. A lone or reversed surrogate is an error.
void decodeEscape(const char* context, const char* begin, const char*& p, const char* end, std::string& out) {
    // Pairs of the letter after the backslash and the byte it stands for. The loop ends at the
    // table's NUL, so a '\0' read at the end never matches and falls through to the error.
    static const char SIMPLE[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
    const char c = p < end ? *p : '\0';
    for (const char* pair = SIMPLE; *pair != '\0'; pair += 2) {
        if (c == pair[0]) {
            out += pair[1];
            ++p;
            return;
        }
    }
    if (c != 'u') failAt(context, begin, p);
    // Points at the backslash, so a surrogate error is reported where the escape begins.
    const char* escape = p - 1;
    ++p;
    uint32_t code = readHexEscape(context, begin, p, end);
    if (code >= 0xdc00 && code <= 0xdfff) failAt(context, begin, escape);
    if (code >= 0xd800 && code <= 0xdbff) {
        if (p + 1 >= end || p[0] != '\\' || p[1] != 'u') failAt(context, begin, escape);
        p += 2;
        const uint32_t low = readHexEscape(context, begin, p, end);
        if (low < 0xdc00 || low > 0xdfff) failAt(context, begin, escape);
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    appendUtf8(out, code);
}

}  // namespace

// Raw control bytes are rejected, while bytes from 0x80 up are copied without any UTF-8 checking.
void JsonValue::_parseString(ParseFrame& frame) {
    static const char* const CONTEXT = "parseString";
    if (*frame.position != '"') failAt(CONTEXT, frame.begin, frame.position);
    const char* p = frame.position + 1;
    std::string text;
    while (true) {
        // An unterminated string is reported at the end of the text.
        if (p >= frame.end) failAt(CONTEXT, frame.begin, frame.end);
        const char c = *p;
        if (c == '"') break;
        if (static_cast<unsigned char>(c) < 0x20) failAt(CONTEXT, frame.begin, p);
        if (c != '\\') {
            text += c;
            ++p;
            continue;
        }
        ++p;
        decodeEscape(CONTEXT, frame.begin, p, frame.end, text);
    }
    _text = std::move(text);
    _type = STRING;
    // The position moves only once the closing quote is found, just past it.
    frame.position = p + 1;
}

void JsonValue::_parseObject(ParseFrame& frame, uint64_t depth) {
    static const char* const CONTEXT = "parseObject";
    const char*& p = frame.position;
    enterContainer(CONTEXT, '{', frame.begin, p, frame.end, depth);
    // `_parseValue` has already skipped the whitespace after each value, so only the whitespace
    // before a name needs skipping here.
    while (p < frame.end) {
        if (*p == '}') {
            ++p;
            // The tag is set only on success; on failure `parse` clears whatever members were
            // added.
            _type = OBJECT;
            return;
        }
        skipWhitespace(p, frame.end);
        JsonValue name;
        name._parseString(frame);
        if (*p != ':') failAt(CONTEXT, frame.begin, p);
        ++p;
        JsonValue value;
        value._parseValue(frame, depth);
        // `insert_or_assign` makes a repeated key keep its last value.
        _members.insert_or_assign(std::move(name._text), std::move(value));
        if (*p == ',')
            ++p;
        else if (*p != '}')
            failAt(CONTEXT, frame.begin, p);
    }
    // Reached when the text ends inside an object; the error is reported at the end position.
    failAt(CONTEXT, frame.begin, frame.end);
}

void JsonValue::_parseArray(ParseFrame& frame, uint64_t depth) {
    static const char* const CONTEXT = "parseArray";
    const char*& p = frame.position;
    enterContainer(CONTEXT, '[', frame.begin, p, frame.end, depth);
    while (*p != ']') {
        // Each element is parsed in place in the new last slot. The reference stays valid, because
        // nothing else is appended to this vector while that element is parsed.
        _elements.emplace_back()._parseValue(frame, depth);
        if (*p == ',')
            ++p;
        else if (*p != ']')
            failAt(CONTEXT, frame.begin, p);
    }
    ++p;
    // As for objects, the tag is set only once the closing bracket has been consumed.
    _type = ARRAY;
}
