/*
 * Converts decimal text to numbers with strtoul_l and strtod_l under one shared "C" locale, so the
 * process locale never changes how a value reads. The two checked parsers turn "no character
 * consumed" into std::invalid_argument and an ERANGE from the C call into std::out_of_range, with
 * the same messages std::stoul and std::stod use; parseLeadingUnsigned takes whatever leading
 * digits there are and reports nothing.
 */
#include "NumberText.h"

#include <locale.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <stdexcept>

namespace {

// The "C" locale, created once, for the *_l conversion functions.
locale_t cLocale() {
    // A function-local static, so newlocale runs once, on the first call, and every later call
    // from any thread gets the same handle.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

unsigned long parseUnsignedText(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoul_l and strtod_l set errno only on a range error, so a value left over from an earlier
    // call must be cleared or it would read as overflow.
    errno = 0;
    const unsigned long value = strtoul_l(start, &end, 10, cLocale());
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

unsigned long parseLeadingUnsigned(const std::string& text) { return strtoul_l(text.c_str(), nullptr, 10, cLocale()); }
