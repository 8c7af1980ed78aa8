/*
 * Reads a whole file and parses it as JSON, reporting the cause of a failure as text. An empty
 * cause means success. Otherwise the cause is a `strerror` message for a read failure, or "not
 * JSON: " followed by the parser's message. `loadJsonFile` turns that cause into a warning and a
 * boolean result.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "JsonValue.h"
#include "TextFile.h"
#include "Util.h"
#include "UtilLogger.h"

namespace {

constexpr std::string_view NOT_JSON = "not JSON: ";

}  // namespace

std::string readTextFileNamingCause(const std::string& path, std::string& text) {
    std::error_code ignored;
    // A directory is reported as EISDIR before any opening is tried. The error_code overload keeps
    // `is_directory` from throwing.
    if (std::filesystem::is_directory(path, ignored)) return std::strerror(EISDIR);
    // errno is reset so a stale value is never reported. EIO stands in when the stream fails
    // without setting errno.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::strerror(errno != 0 ? errno : EIO);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::strerror(errno != 0 ? errno : EIO);
    return "";
}

std::string loadJsonFileNamingCause(JsonValue& value, const std::string& path) {
    std::string text;
    if (std::string cause = readTextFileNamingCause(path, text); !cause.empty()) return cause;
    try {
        value.parse(text);
    } catch (const std::exception& error) {
        return std::string(NOT_JSON) + error.what();
    }
    return "";
}

bool loadJsonFile(JsonValue& value, const char* path) {
    gUtilLogger.debug("Loading the JSON file %s", path);
    const std::string cause = loadJsonFileNamingCause(value, path);
    if (cause.empty()) return true;
    // The prefix is how a parse failure is told apart from a read failure.
    if (cause.starts_with(NOT_JSON)) {
        gUtilLogger.warning("Failed to parse the JSON string");
    } else {
        gUtilLogger.warning("Failed to open file \"%s\": %s", path, cause.c_str());
    }
    return false;
}
