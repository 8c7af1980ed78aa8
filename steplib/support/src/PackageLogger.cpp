/*
 * Logs timestamped lines at five levels to stderr or a chosen stream, dropping messages below a
 * global level. A mutex serialises output and stream changes, while the level is atomic and read
 * without the lock. Exceptions are described by their demangled type and message, followed by each
 * nested cause on its own line. Bookend logs a start line, then an end line with the seconds
 * elapsed when it is destroyed. record_death logs a step's fatal exception as critical and stays
 * silent for SystemExit.
 */
#include "support/PackageLogger.h"

#include <cxxabi.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "support/Errors.h"

namespace support::log {

namespace {

std::mutex g_mutex;
std::atomic<Level> g_level{Level::DEBUG};
std::FILE* g_stream = nullptr;

const char* level_name(Level level) {
    switch (level) {
        case Level::DEBUG:
            return "DEBUG";
        case Level::INFO:
            return "INFO";
        case Level::WARNING:
            return "WARNING";
        case Level::ERROR:
            return "ERROR";
        case Level::CRITICAL:
            return "CRITICAL";
    }
    return "INFO";
}

void write(Level level, const std::string& message) {
    // Messages whose level value is below the set one are dropped before any formatting or
    // locking.
    if (static_cast<int>(level) < static_cast<int>(g_level.load())) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds past the whole second, printed as three digits after a comma; 7 ms prints
    // as ",007".
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    // localtime_r fills the caller's struct instead of a shared static one, so concurrent calls do
    // not clash.
    localtime_r(&seconds, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &parts);
    std::lock_guard<std::mutex> lock(g_mutex);
    // Output goes to stderr while no stream is set, so set_stream(nullptr) restores stderr.
    std::FILE* out = g_stream ? g_stream : stderr;
    std::fprintf(out, "%s,%03d - %s - %s\n", stamp, static_cast<int>(millis), level_name(level), message.c_str());
    // Each line is flushed at once, so it reaches the stream even if the process dies right after.
    std::fflush(out);
}

std::string demangled_kind(const std::exception& error) {
    const char* raw = typeid(error).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it is freed with std::free; if
    // demangling fails, the mangled name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(raw);
}

void describe_into(std::string& out, const std::exception& error, int depth) {
    out += (depth ? "\n  caused by " : "") + demangled_kind(error) + ": " + error.what();
    try {
        // Follows std::nested_exception chains: each nested cause is appended on an indented
        // "caused by" line, and depth decides whether the prefix is written.
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        describe_into(out, inner, depth + 1);
    } catch (...) {
        out += "\n  caused by an unknown error";
    }
}

}  // namespace

void set_level(Level level) { g_level = level; }
Level level() { return g_level.load(); }
void set_stream(std::FILE* stream) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stream = stream;
}

void debug(const std::string& message) { write(Level::DEBUG, message); }
void info(const std::string& message) { write(Level::INFO, message); }
void warning(const std::string& message) { write(Level::WARNING, message); }
void error(const std::string& message) { write(Level::ERROR, message); }
void critical(const std::string& message) { write(Level::CRITICAL, message); }

std::string describe(const std::exception& error) {
    std::string out;
    describe_into(out, error, 0);
    return out;
}

void exception(const std::exception& error) { write(Level::ERROR, "Traceback: " + describe(error)); }

void exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        exception(e);
    } catch (...) {
        write(Level::ERROR, "Traceback: unknown error");
    }
}

Bookend::Bookend(std::string text) : text_(std::move(text)), start_(std::chrono::steady_clock::now()) {
    info("Start: " + text_);
}

Bookend::~Bookend() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char buf[64];
    std::snprintf(buf, sizeof(buf), " (%.3f s)", seconds);
    info("End: " + text_ + buf);
}

void record_death(const std::string& name, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SystemExit&) {
        // An orderly end with a status: nothing to record.
    } catch (const std::exception& e) {
        write(Level::CRITICAL, name + " failed: " + describe(e));
    } catch (...) {
        write(Level::CRITICAL, name + " failed with an unknown error");
    }
}

}  // namespace support::log
