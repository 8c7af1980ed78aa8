#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

// One JSON value of any type, with a lenient reader and a compact writer.
//
// The reader decodes the escape sequences of strings and member names (\uXXXX to UTF-8, a surrogate
// pair to one character; a lone surrogate or an unknown escape is an error naming its position),
// and the writer escapes every text, so any text reads back as it was written. Members of an
// object are kept in byte-wise ascending order of their names; a repeated name keeps its last value.
//
// Lenient reading: a comma directly before a closing bracket is accepted, text after the
// top-level value is not looked at, a fraction needs no digits, and no whitespace may stand
// between a member name and its colon. Errors name the byte position of the first offending
// character. Nesting deeper than MAX_NESTING objects and arrays is refused.
class JsonValue {
public:
    enum Type : int32_t { OBJECT = 0, ARRAY = 1, STRING = 2, NUMBER = 3, BOOLEAN = 4, NULL_VALUE = 5, UNDEFINED = 6 };

    static constexpr uint64_t MAX_NESTING = 1000;

    class ParseError : public std::exception {
    public:
        // "<context>: Unexpected character '<c>' in stream at position <position>".
        ParseError(const char* context, uint64_t position, char character);
        // "<context>: <reason> at position <position>".
        ParseError(const char* context, uint64_t position, const std::string& reason);
        const char* what() const noexcept override { return _message.c_str(); }

    private:
        void _setMessage(const char* context, const std::string& text);
        std::string _message;
    };

    template <bool Const>
    class Iterator;
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    JsonValue() = default;
    JsonValue(const JsonValue&) = default;
    JsonValue(JsonValue&& other) noexcept;
    ~JsonValue() = default;

    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    // The value becomes a string holding the text up to its first NUL character.
    JsonValue& operator=(const std::string& text);
    JsonValue& operator=(std::string&& text);

    // Replaces the value by the one JSON value at the start of the text.
    void parse(const std::string& text);
    // Compact JSON text; an undefined value is written as null.
    std::string stringify() const;

    Type type() const { return _type; }
    const std::string& getTypeString() const;
    std::vector<std::string> keys() const;
    // Elements of an array, characters of a string, members of an object.
    size_t size() const;

    // Member access: a null or undefined value becomes an object; a missing member is added undefined.
    JsonValue& operator[](const std::string& key);
    JsonValue& operator[](const char* key) { return (*this)[std::string(key)]; }
    // Read-only member access: std::out_of_range for a missing member.
    const JsonValue& operator[](const std::string& key) const;
    const JsonValue& operator[](const char* key) const { return (*this)[std::string(key)]; }

    // Element access: a null or undefined value becomes an array; an index past the end grows
    // the array with undefined elements; a negative index counts from the end.
    template <typename Index>
    requires std::is_integral_v<Index> JsonValue& operator[](Index index) {
        if constexpr (std::is_signed_v<Index>) {
            if (index < 0) return _element(-static_cast<int64_t>(index), true);
        }
        return _element(static_cast<uint64_t>(index), false);
    }

    // Arrays iterate over their elements, objects over their member values.
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    explicit(false) operator std::string() const;

    // A boolean gives 1 or 0, a number its value; every other type raises std::bad_cast.
    // Integer targets take a real truncated toward zero and clamped to their range.
    template <typename T>
    requires std::is_arithmetic_v<T>
    explicit(false) operator T() const {
        if (_type == BOOLEAN) return static_cast<T>(_boolean ? 1 : 0);
        if (_type != NUMBER) throw std::bad_cast();
        return std::visit([](const auto& stored) { return _convertNumber<T>(stored); }, _number);
    }

private:
    // No storage, an unsigned, a signed or a real number.
    using Number = std::variant<std::monostate, uint64_t, int64_t, long double>;

    struct ParseFrame {
        const char* begin;
        const char* position;
        const char* end;
    };

    template <typename T, typename Stored>
    static T _convertNumber(const Stored& stored) {
        if constexpr (std::is_same_v<Stored, std::monostate>) {
            if constexpr (std::is_floating_point_v<T>) return std::numeric_limits<T>::quiet_NaN();
            return T(0);
        } else if constexpr (std::is_integral_v<T> && std::is_floating_point_v<Stored>) {
            return _clampReal<T>(stored);
        } else {
            return static_cast<T>(stored);
        }
    }
    template <typename T>
    static T _clampReal(long double value) {
        if (value != value) return T(0);
        if (value <= static_cast<long double>(std::numeric_limits<T>::lowest()))
            return std::numeric_limits<T>::lowest();
        if (value >= static_cast<long double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(value);
    }

    void _clear();
    void _become(Type type);
    JsonValue& _element(uint64_t index, bool fromEnd);
    std::string _numberText() const;
    void _writeTo(std::string& out) const;

    void _parseValue(ParseFrame& frame, uint64_t depth);
    void _parseNumber(ParseFrame& frame);
    void _parseString(ParseFrame& frame);
    void _parseObject(ParseFrame& frame, uint64_t depth);
    void _parseArray(ParseFrame& frame, uint64_t depth);
    void _parseLiteral(ParseFrame& frame);

    Type _type = UNDEFINED;
    std::string _text;  // a string's characters
    Number _number;
    bool _boolean = false;
    std::vector<JsonValue> _elements;
    std::map<std::string, JsonValue> _members;
};

template <bool Const>
class JsonValue::Iterator {
    using Value = std::conditional_t<Const, const JsonValue, JsonValue>;
    using ElementIterator =
        std::conditional_t<Const, std::vector<JsonValue>::const_iterator, std::vector<JsonValue>::iterator>;
    using MemberIterator = std::conditional_t<Const, std::map<std::string, JsonValue>::const_iterator,
                                              std::map<std::string, JsonValue>::iterator>;

public:
    explicit Iterator(ElementIterator it) : _it(it) {}
    explicit Iterator(MemberIterator it) : _it(it) {}

    Value& operator*() const {
        if (const auto* element = std::get_if<ElementIterator>(&_it)) return **element;
        return std::get<MemberIterator>(_it)->second;
    }
    Value* operator->() const { return &**this; }
    Iterator& operator++() {
        std::visit([](auto& it) { ++it; }, _it);
        return *this;
    }
    bool operator==(const Iterator& other) const { return _it == other._it; }

private:
    std::variant<ElementIterator, MemberIterator> _it;
};
