#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

// The step package's logger: one line per record on standard error (or a chosen stream),
// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message". Thread-safe.
namespace support::log {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

void set_level(Level level);
Level level();
// Redirects the records (nullptr restores standard error). The stream stays the caller's.
void set_stream(std::FILE* stream);

void debug(const std::string& message);
void info(const std::string& message);
void warning(const std::string& message);
void error(const std::string& message);
void critical(const std::string& message);
// Records the error at ERROR level with its kind, its text and the errors nested in it.
void exception(const std::exception& error);
void exception(std::exception_ptr error);
// Kind, text and nested errors of an error as one text ("Traceback" of the record).
std::string describe(const std::exception& error);

// Scoped marker: one record when the block is entered, one when it is left (with its time).
class Bookend {
public:
    explicit Bookend(std::string text);
    ~Bookend();
    Bookend(const Bookend&) = delete;
    Bookend& operator=(const Bookend&) = delete;

private:
    std::string text_;
    std::chrono::steady_clock::time_point start_;
};
inline Bookend log_bookend(std::string text) { return Bookend(std::move(text)); }

void record_death(const std::string& name, std::exception_ptr error);

// Wraps an entry function: an error escaping it is recorded at CRITICAL with its description
// and passed on unchanged. A SystemExit passes unrecorded (it is an orderly end).
template <typename F>
auto log_death(std::string name, F function) {
    return [name = std::move(name), function = std::move(function)](auto&&... args) -> decltype(auto) {
        try {
            return function(std::forward<decltype(args)>(args)...);
        } catch (...) {
            record_death(name, std::current_exception());
            throw;
        }
    };
}

}  // namespace support::log
