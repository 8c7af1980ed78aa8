/*
 * Converts between numbers and text independently of the process locale. Parsing goes through the
 * *_l functions with a "C" locale, so '.' is always the decimal point. Formatting goes through
 * std::to_chars, which consults no locale. The parse*Text functions throw the way std::stoul and
 * std::stod do, while the parseLeading* ones report nothing and leave checking to the caller.
 */
#include "NumberText.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// The "C" locale, created once, for the *_l conversion functions.
locale_t cLocale() {
    // newlocale runs once, under the thread-safe initialization of a function-local static.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

template <typename Real>
std::string charsText(Real value, std::chars_format format, int precision) {
    // Room for the 309 integer digits of the largest double, a sign, a point and the decimals.
    std::vector<char> text(static_cast<size_t>(precision) + 400);
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value, format, precision);
    if (result.ec != std::errc()) {
        throw std::length_error("number text does not fit its buffer");
    }
    return std::string(text.data(), result.ptr);
}

}  // namespace

unsigned long parseUnsignedText(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    // errno is cleared first so that only this call's ERANGE counts.
    errno = 0;
    const unsigned long value = strtoul_l(start, &end, 10, cLocale());
    // Only text with no number at its start fails; trailing text is ignored, so "12abc" gives 12.
    if (end == start) {
        throw std::invalid_argument("stoul");
    }
    if (errno == ERANGE) {
        throw std::out_of_range("stoul");
    }
    return value;
}

double parseRealText(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(start, &end, cLocale());
    if (end == start) {
        throw std::invalid_argument("stod");
    }
    if (errno == ERANGE) {
        throw std::out_of_range("stod");
    }
    return value;
}

// Text without digits gives 0, as strtoul does.
unsigned long parseLeadingUnsigned(const std::string& text) { return strtoul_l(text.c_str(), nullptr, 10, cLocale()); }

double parseLeadingReal(const char* text, char** end) { return strtod_l(text, end, cLocale()); }

long double parseLeadingLongReal(const char* text, char** end) { return strtold_l(text, end, cLocale()); }

std::string fixedText(double value, int precision) { return charsText(value, std::chars_format::fixed, precision); }

std::string scientificText(long double value, int precision) {
    return charsText(value, std::chars_format::scientific, precision);
}
