/*
 * Small stateless helpers: a local-time stamp, clamped substrings by range, a flat cell index from
 * three label numbers, prefix, suffix, replace and split on strings, and conversions for edit
 * types, assay types and fixed-precision numbers. The only shared state is the logger gUtilLogger,
 * whose level set_util_log_level changes at any time.
 */
#include "Util.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "NumberText.h"
#include "UtilLogger.h"

Logger gUtilLogger("Util:", "", Logger::WARNING, Logger::CUSTOM, LOGGER_TIME_FORMAT);

void set_util_log_level(Logger::Level level) { gUtilLogger.level = level; }

std::string get_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm calendar{};
    localtime_r(&now, &calendar);
    char buffer[128];
    // strftime returns 0 when the text does not fit, which would give an empty stamp; the
    // bracketed stamp needs far fewer than 128 bytes.
    const size_t length = std::strftime(buffer, sizeof(buffer), "[%Y-%m-%d %H:%M:%S]", &calendar);
    return std::string(buffer, length);
}

std::string_view substring(std::string_view read, const Range& range) {
    if (range.start == range.end) return {};
    // Clamping start and length keeps substr from throwing when the range runs past the text.
    const uint64_t start = std::min<uint64_t>(range.start, read.size());
    const uint64_t length = std::min<uint64_t>(range.end - range.start, read.size() - start);
    return read.substr(start, length);
}

std::string_view substring(std::string_view read, Range&& range) { return substring(read, range); }

std::string substring(const std::string& read, const Range& range) {
    return std::string(substring(std::string_view(read), range));
}

std::string substring(const std::string& read, Range&& range) { return substring(read, range); }

uint64_t cellIndexFromLabel(const std::array<unsigned long, 3>& labelIndices, uint64_t perSegmentCount) {
    // Mixed-radix index: with 96 per segment, labels {1,1,1} give 1 and {2,1,1} give (96*96)+1 =
    // 9217, so the result is 1-based because the third label is not reduced.
    return ((labelIndices[0] - 1) * perSegmentCount + labelIndices[1] - 1) * perSegmentCount + labelIndices[2];
}

// Both compare as C strings, so the comparison stops early at a NUL held by both texts.
bool strStartsWith(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    return std::strncmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool strEndsWith(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    return std::strncmp(text.c_str() + (text.size() - suffix.size()), suffix.c_str(), suffix.size()) == 0;
}

std::string substrReplace(const std::string& text, const std::string& target, const std::string& replacement,
                          int32_t count) {
    std::string result = text;
    // An empty text returns before the target check, so an empty target with empty text does not
    // throw.
    if (count == 0 || text.empty()) return result;
    if (target.empty()) throw std::invalid_argument("The target substring shall not be the empty string");
    int64_t replaced = 0;
    for (size_t position = result.find(target); position != std::string::npos;
         position = result.find(target, position)) {
        // A negative count replaces every occurrence; e.g. "aaa", "a" -> "b" with count 2 gives
        // "bba".
        if (count > 0 && replaced == count) break;
        result.replace(position, target.size(), replacement);
        // Searching resumes after the inserted text, so a replacement that contains the target is
        // not replaced again.
        position += replacement.size();
        ++replaced;
    }
    return result;
}

uint64_t edit_type_to_index(Levenshtein::EditType type) {
    switch (type) {
        case Levenshtein::SUBSTITUTE:
        case Levenshtein::DELETE:
        case Levenshtein::INSERT:
            // Subtracts one from the enum value; any other value falls out of the switch to the
            // throw.
            return static_cast<uint64_t>(type) - 1;
    }
    throw std::invalid_argument("Unknown Levenshtein edit type");
}

AssayType strToAssayType(const std::string& text) {
    std::string upper = text;
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "WTA") return WTA;
    if (upper == "TARGETED") return TARGETED;
    if (upper == "ATAC") return ATAC;
    // Matching ignores case; any unmatched text maps to NONE.
    return NONE;
}

// ATAC is written as "NONE": the text is only used in a debug line of the aligner driver.
std::string assayTypeToStr(AssayType assayType) {
    switch (assayType) {
        case WTA:
            return "WTA";
        case TARGETED:
            return "Targeted";
        default:
            return "NONE";
    }
}

std::string doubleToStringWithPrecision(double value, uint64_t precision) {
    return fixedText(value, static_cast<int>(precision));
}

std::vector<std::string> strSplit(const std::string& text, char delimiter) {
    std::vector<std::string> fields;
    std::istringstream stream(text);
    // getline drops a trailing empty field: "a,,b," gives "a", "", "b", and an empty text gives no
    // fields.
    for (std::string field; std::getline(stream, field, delimiter);) fields.push_back(field);
    return fields;
}
