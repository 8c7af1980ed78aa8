/*
 * Implements the dynamic Value type and the Dict mapping it can hold. Dict keeps key/value pairs
 * in a vector in insertion order and finds keys by linear scan, so iteration follows insertion
 * order and each lookup scans the pairs. Value wraps a variant whose typed accessors throw
 * invalid_argument naming the wanted and the actual kind on a mismatch.
 */
#include "support/Value.h"

#include <limits>
#include <stdexcept>

namespace support {

// With repeated keys, the first position is kept and the last value wins.
Dict::Dict(std::initializer_list<Item> items) {
    for (const auto& item : items) set(item.first, item.second);
}

bool Dict::contains(std::string_view key) const {
    for (const auto& item : items_)
        if (item.first == key) return true;
    return false;
}

const Value& Dict::at(std::string_view key) const {
    for (const auto& item : items_)
        if (item.first == key) return item.second;
    throw std::out_of_range("no key '" + std::string(key) + "' in mapping");
}

Value& Dict::at(std::string_view key) { return const_cast<Value&>(static_cast<const Dict&>(*this).at(key)); }

// A missing key is appended with a None value, so reading through [] grows the mapping.
Value& Dict::operator[](std::string_view key) {
    for (auto& item : items_)
        if (item.first == key) return item.second;
    items_.emplace_back(std::string(key), Value());
    return items_.back().second;
}

// Overwrites in place, so a key keeps its original position.
void Dict::set(std::string_view key, Value value) { (*this)[key] = std::move(value); }

bool Dict::erase(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == key) {
            items_.erase(it);
            return true;
        }
    }
    return false;
}

// Order matters here: the same pairs inserted in a different order compare unequal.
bool Dict::operator==(const Dict& other) const { return items_ == other.items_; }

// Unsigned values above INT64_MAX throw out_of_range instead of wrapping to a negative number.
static std::int64_t checked_int(unsigned long long i) {
    if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        throw std::out_of_range("integer " + std::to_string(i) + " does not fit a signed 64-bit value");
    return static_cast<std::int64_t>(i);
}

Value::Value(const char* s) : v(std::string(s)) {}
Value::Value(unsigned long i) : v(checked_int(i)) {}
Value::Value(unsigned long long i) : v(checked_int(i)) {}

Value::Value(const std::vector<std::string>& texts) {
    List list;
    list.reserve(texts.size());
    for (const auto& t : texts) list.emplace_back(t);
    v = std::move(list);
}

const char* Value::kind_name() const {
    static const char* names[] = {"None", "bool", "int", "float", "str", "list", "dict"};
    // Indexes by variant position, so the names must stay in the same order as the variant's
    // alternatives.
    return names[v.index()];
}

template <typename T>
static const T& get_kind(const Value& value, const char* wanted) {
    if (const T* p = std::get_if<T>(&value.v)) return *p;
    throw std::invalid_argument(std::string("expected a value of kind ") + wanted + ", got " + value.kind_name());
}

bool Value::as_bool() const { return get_kind<bool>(*this, "bool"); }
std::int64_t Value::as_int() const { return get_kind<std::int64_t>(*this, "int"); }
double Value::as_real() const {
    // Ints are widened to double, so as_real works for both numeric kinds; ints above 2^53 can
    // lose precision.
    if (is_int()) return static_cast<double>(std::get<std::int64_t>(v));
    return get_kind<double>(*this, "float");
}
const std::string& Value::as_text() const { return get_kind<std::string>(*this, "str"); }
const List& Value::as_list() const { return get_kind<List>(*this, "list"); }
List& Value::as_list() { return const_cast<List&>(get_kind<List>(*this, "list")); }
const Dict& Value::as_dict() const { return get_kind<Dict>(*this, "dict"); }
Dict& Value::as_dict() { return const_cast<Dict&>(get_kind<Dict>(*this, "dict")); }

// Every item must be text, or as_text throws.
std::vector<std::string> Value::as_texts() const {
    std::vector<std::string> out;
    for (const auto& item : as_list()) out.push_back(item.as_text());
    return out;
}

}  // namespace support
