#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace support {

struct Value;

// Insertion-ordered mapping from text to a value: the one ordered-map type of the step package.
// Lookups are linear; the mappings the steps build are small (metrics sections, option maps).
class Dict {
public:
    using Item = std::pair<std::string, Value>;

    Dict() = default;
    Dict(std::initializer_list<Item> items);

    bool contains(std::string_view key) const;
    // The value under `key`; throws std::out_of_range naming the key when it is missing.
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key);
    // The value under `key`, inserted at the end as None when it is missing.
    Value& operator[](std::string_view key);
    // Sets `key`, keeping its place when it exists and appending it otherwise.
    void set(std::string_view key, Value value);
    bool erase(std::string_view key);

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }

    bool operator==(const Dict& other) const;

private:
    std::vector<Item> items_;
};

using List = std::vector<Value>;
struct None {
    bool operator==(const None&) const = default;
};

// A value as the step package's files and messages carry it: None, a truth value, an integer,
// a real, a text, a list or an ordered mapping. Integers and reals stay distinct kinds.
struct Value {
    using Variant = std::variant<None, bool, std::int64_t, double, std::string, List, Dict>;
    Variant v;

    Value() = default;
    Value(None) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(static_cast<std::int64_t>(i)) {}
    Value(long i) : v(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v(static_cast<std::int64_t>(i)) {}
    Value(unsigned long i);
    Value(unsigned long long i);
    Value(double d) : v(d) {}
    Value(const char* s);
    Value(std::string s) : v(std::move(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(List l) : v(std::move(l)) {}
    Value(Dict d) : v(std::move(d)) {}
    Value(const std::vector<std::string>& texts);

    bool is_none() const { return std::holds_alternative<None>(v); }
    bool is_bool() const { return std::holds_alternative<bool>(v); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
    bool is_real() const { return std::holds_alternative<double>(v); }
    bool is_number() const { return is_int() || is_real(); }
    bool is_text() const { return std::holds_alternative<std::string>(v); }
    bool is_list() const { return std::holds_alternative<List>(v); }
    bool is_dict() const { return std::holds_alternative<Dict>(v); }

    // Typed access; each throws std::invalid_argument naming the kind held when it is another.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_real() const;  // an integer is widened
    const std::string& as_text() const;
    const List& as_list() const;
    List& as_list();
    const Dict& as_dict() const;
    Dict& as_dict();
    std::vector<std::string> as_texts() const;  // a list of texts

    // Mapping member access (throws std::out_of_range for a missing key).
    const Value& operator[](std::string_view key) const { return as_dict().at(key); }
    Value& operator[](std::string_view key) { return as_dict()[key]; }

    const char* kind_name() const;
    bool operator==(const Value& other) const { return v == other.v; }
};

}  // namespace support
