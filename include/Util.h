#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "LevenshteinTypes.h"
#include "Logger.h"
#include "Range.h"

// ---------------------------------------------------------------------------------------------
// Strings, sequences and numbers
// ---------------------------------------------------------------------------------------------

// The assay of a run.
enum AssayType : int32_t { NONE = 0, WTA = 1, TARGETED = 2, ATAC = 3 };

// Sets the level of the shared utility logger "Util:".
void set_util_log_level(Logger::Level level);

// The current local time as "[%Y-%m-%d %H:%M:%S]".
std::string get_timestamp();

// The part of a read that a range selects. A range reaching past the end of the read is cut at
// the end; a range starting at or after the end, or an empty range, gives an empty result.
// The view overloads allocate nothing and point into the caller's read.
std::string_view substring(std::string_view read, const Range& range);
std::string_view substring(std::string_view read, Range&& range);
std::string substring(const std::string& read, const Range& range);
std::string substring(const std::string& read, Range&& range);

// Cell index n*n*(i1-1) + n*(i2-1) + i3 of three 1-based segment indices; not validated.
uint64_t cellIndexFromLabel(const std::array<unsigned long, 3>& labelIndices, uint64_t perSegmentCount);

bool strStartsWith(const std::string& text, const std::string& prefix);
bool strEndsWith(const std::string& text, const std::string& suffix);

// Replaces non-overlapping occurrences of target, left to right; a negative count replaces all.
// Throws std::invalid_argument for an empty target when there is something to replace in.
std::string substrReplace(const std::string& text, const std::string& target, const std::string& replacement,
                          int32_t count);

// Row of an edit type in tables indexed by edit type (substitution 0, deletion 1, insertion 2).
uint64_t edit_type_to_index(Levenshtein::EditType type);

AssayType strToAssayType(const std::string& text);
std::string assayTypeToStr(AssayType assayType);

// Fixed-point text with exactly `precision` digits after the point.
std::string doubleToStringWithPrecision(double value, uint64_t precision);

// Fields between delimiters; empty inner fields stay, a trailing delimiter adds no field.
std::vector<std::string> strSplit(const std::string& text, char delimiter);

// The elements in container order with the separator between neighbours; numbers are written
// in decimal.
template <typename Container>
std::string join(const Container& elements, const std::string& separator) {
    std::string result;
    bool first = true;
    for (const auto& element : elements) {
        if (!first) result += separator;
        first = false;
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(element)>>) {
            result += std::to_string(element);
        } else {
            result += element;
        }
    }
    return result;
}
