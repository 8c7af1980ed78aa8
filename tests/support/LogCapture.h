#pragma once

#include <cstdio>
#include <string>

#include "support/PackageLogger.h"

// Sends the package log to a temporary file for the lifetime of the object.
class LogCapture {
public:
    LogCapture() : file_(std::tmpfile()) { support::log::set_stream(file_); }
    ~LogCapture() {
        support::log::set_stream(nullptr);
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    std::FILE* file_;
};
