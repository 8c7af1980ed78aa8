#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Named logger writing one flushed line per message: timestamp, name, a nine-character
// level label and the printf-formatted message. Messages below the logger's level are
// dropped before any formatting.
class Logger {
public:
    enum Level : int32_t { ALL = 0, DEBUG = 1, INFO = 2, WARNING = 3, ERROR = 4, CRITICAL = 5, NONE = 6 };
    enum TimePrefix : int32_t { NO_TIME = 0, UTC = 1, LOCAL = 2, CUSTOM = 3 };

    Logger(const std::string& name, const std::string& logFilePath, Level level, TimePrefix timePrefix,
           const std::string& timeFormat);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void critical(const char* format, ...) __attribute__((format(printf, 2, 3)));

    static Level getLevelFromString(const std::string& name, Level defaultLevel);

    std::string name;
    Level level;

private:
    void _writeMessage(Level messageLevel, const char* format, va_list args);
    void _getTimestamp(std::string& out) const;
    bool _canWriteLogMessage(Level messageLevel) const;

    FILE* _output = stderr;
    TimePrefix _timePrefix;
    std::string _timeFormat;
    std::mutex _mutex;
};

// The time format every component logger of the programs uses.
inline constexpr const char* LOGGER_TIME_FORMAT = "[%Y-%m-%d %H:%M:%S]";
