/*
 * Writes leveled, optionally time-stamped log lines to a file named at construction. The five
 * level methods made by LOGGER_FORWARD pass their printf-style arguments to _writeMessage. It
 * drops messages under the threshold, builds the timestamp and level label, and formats the text
 * in two vsnprintf passes. Only then does it take the mutex to print one line and flush.
 * getLevelFromString turns configuration text into a Level, and the destructor closes the file
 * unless it is stderr.
 */
#include "Logger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <map>
#include <sstream>
#include <iomanip>
#include <system_error>
#include <vector>

Logger::Logger(const std::string& loggerName, const std::string& logFilePath, Level loggerLevel,
               TimePrefix timePrefix, const std::string& timeFormat)
    : name(loggerName), level(loggerLevel), _timePrefix(timePrefix), _timeFormat(timeFormat) {
    if (!logFilePath.empty()) {
        // The glibc "e" mode flag opens the file close-on-exec. If the file cannot be opened,
        // _output keeps its earlier value.
        if (FILE* file = std::fopen(logFilePath.c_str(), "we")) {
            _output = file;
        }
    }
}

Logger::~Logger() {
    // stderr is shared with the rest of the process, so it is left open.
    if (_output != nullptr && _output != stderr) {
        std::fclose(_output);
    }
    _output = nullptr;
    level = NONE;
    _timePrefix = NO_TIME;
    name.clear();
    _timeFormat.clear();
}

// Each expansion defines one variadic level method; va_end must follow the call because
// _writeMessage consumes args.
#define LOGGER_FORWARD(method, lvl)            \
    void Logger::method(const char* format, ...) { \
        va_list args;                          \
        va_start(args, format);                \
        _writeMessage(lvl, format, args);      \
        va_end(args);                          \
    }

LOGGER_FORWARD(debug, DEBUG)
LOGGER_FORWARD(info, INFO)
LOGGER_FORWARD(warning, WARNING)
LOGGER_FORWARD(error, ERROR)
LOGGER_FORWARD(critical, CRITICAL)
#undef LOGGER_FORWARD

Logger::Level Logger::getLevelFromString(const std::string& levelName, Level defaultLevel) {
    // WARN, ERR and CRIT are aliases of the full names.
    static const std::map<std::string, Level> STRING_TO_LEVEL_MAP = {
        {"ALL", ALL},         {"DEBUG", DEBUG}, {"INFO", INFO},   {"WARNING", WARNING},   {"WARN", WARNING},
        {"ERROR", ERROR},     {"ERR", ERROR},   {"CRITICAL", CRITICAL}, {"CRIT", CRITICAL}, {"NONE", NONE},
    };
    // The name is upper-cased first, so "warn" gives WARNING; a name not in the map gives
    // defaultLevel.
    std::string upper = levelName;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto found = STRING_TO_LEVEL_MAP.find(upper);
    return found == STRING_TO_LEVEL_MAP.end() ? defaultLevel : found->second;
}

bool Logger::_canWriteLogMessage(Level messageLevel) const {
    // A level's rank is its index here: with threshold WARNING (3), INFO (2) is dropped and ERROR
    // (4) is written.
    static constexpr std::array<Level, 6> LOGGER_LEVEL_ORDER = {ALL, DEBUG, INFO, WARNING, ERROR, CRITICAL};
    auto position = [](Level l) {
        auto it = std::find(LOGGER_LEVEL_ORDER.begin(), LOGGER_LEVEL_ORDER.end(), l);
        return static_cast<size_t>(it - LOGGER_LEVEL_ORDER.begin());
    };
    const Level threshold = level;
    if (threshold == NONE) return false;
    if (threshold == ALL) return true;
    return position(messageLevel) >= position(threshold);
}

void Logger::_getTimestamp(std::string& out) const {
    out.clear();
    const char* format = nullptr;
    switch (_timePrefix) {
        case UTC: format = "%Y-%m-%dT%H:%M:%SZ"; break;
        case LOCAL: format = "%Y-%m-%d %H:%M:%S"; break;
        // A CUSTOM prefix with an empty format gives no timestamp, just like NO_TIME.
        case CUSTOM: format = _timeFormat.empty() ? nullptr : _timeFormat.c_str(); break;
        default: break;
    }
    if (format == nullptr) return;
    const std::time_t now = std::time(nullptr);
    std::tm calendar{};
    // Only UTC uses gmtime_r; LOCAL and CUSTOM render local time.
    if (_timePrefix == UTC) {
        gmtime_r(&now, &calendar);
    } else {
        localtime_r(&now, &calendar);
    }
    std::ostringstream stream;
    stream << std::put_time(&calendar, format);
    out = stream.str();
}

void Logger::_writeMessage(Level messageLevel, const char* format, va_list args) {
    // Labels are padded to nine characters so that the messages line up.
    static const std::map<Level, std::string> MESSAGE_LEVEL_TO_STRING = {
        {DEBUG, "DEBUG    "}, {INFO, "INFO     "}, {WARNING, "WARNING  "}, {ERROR, "ERROR    "}, {CRITICAL, "CRITICAL "},
    };
    if (!_canWriteLogMessage(messageLevel)) return;

    std::string timestamp;
    _getTimestamp(timestamp);
    auto label = MESSAGE_LEVEL_TO_STRING.find(messageLevel);
    const std::string levelLabel = label == MESSAGE_LEVEL_TO_STRING.end() ? std::string() : label->second;

    // The first pass only measures, and it works on a copy because using a va_list consumes it.
    // "%d items" with 42 gives 8, so the buffer holds 9 bytes including the terminator.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string message;
    if (length < 0) {
        message = std::string("(unformattable message: ") + format + ")";
    } else {
        std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        message.assign(buffer.data(), static_cast<size_t>(length));
    }

    // Formatting happens before locking, so only the write is serialized and lines from different
    // threads never interleave.
    std::unique_lock<std::mutex> lock(_mutex);  // throws std::system_error when locking fails
    if (_output == nullptr) return;
    // The space after the timestamp and after the name is printed only when that part is present;
    // the label carries its own padding.
    std::fprintf(_output, "%s%s%s%s%s%s\n", timestamp.c_str(), timestamp.empty() ? "" : " ", name.c_str(),
                 name.empty() ? "" : " ", levelLabel.c_str(), message.c_str());
    std::fflush(_output);
}
