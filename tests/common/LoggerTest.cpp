/*
 * Tests Logger's level filtering, line layout, level-name parsing and fallback to standard error.
 * Each logger writes to a temporary file that TempLog makes with mkstemp and removes in its
 * destructor. The logger sits in an inner block, so it is destroyed before the file is read back.
 * A line holds an optional time stamp, the name, a level label padded to nine characters and the
 * message. matchesDigits treats 9 in a pattern as any digit, so stamps can be checked without
 * fixing the clock.
 */
#include "Logger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempLog {
    std::string path;
    TempLog() {
        char name[] = "/tmp/loggertestXXXXXX";
        // mkstemp fills in the XXXXXX and creates the file. Only the name is needed, so the
        // descriptor is closed at once.
        int fd = mkstemp(name);
        close(fd);
        path = name;
    }
    ~TempLog() { std::remove(path.c_str()); }
};

// True when text matches pattern, where '9' in the pattern stands for any digit.
bool matchesDigits(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Each byte is cast to unsigned char because isdigit is undefined for negative values.
        if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
    }
    return true;
}

const std::string LOCAL_STAMP = "[9999-99-99 99:99:99]";

}  // namespace

TEST(Logger, FiltersByLevel) {
    struct Case {
        Logger::Level threshold;
        std::string expectedLabels;
    };
    // Each threshold lets through its own level and those above it, while NONE writes nothing.
    const Case cases[] = {
        {Logger::NONE, ""},
        {Logger::ALL, "DEBUG    |INFO     |WARNING  |ERROR    |CRITICAL |"},
        {Logger::WARNING, "WARNING  |ERROR    |CRITICAL |"},
        {Logger::CRITICAL, "CRITICAL |"},
    };
    for (const auto& c : cases) {
        TempLog log;
        {
            Logger logger("", log.path, c.threshold, Logger::NO_TIME, "");
            logger.debug("d");
            logger.info("i");
            logger.warning("w");
            logger.error("e");
            logger.critical("c");
        }
        std::string labels;
        std::istringstream lines(readFile(log.path));
        // With NO_TIME and an empty name, each line starts with the label, padded to nine
        // characters as in "WARNING  ".
        for (std::string line; std::getline(lines, line);) labels += line.substr(0, 9) + "|";
        EXPECT_EQ(labels, c.expectedLabels) << "threshold " << c.threshold;
    }
}

TEST(Logger, LineLayout) {
    TempLog log;
    {
        Logger named("Util:", log.path, Logger::ALL, Logger::CUSTOM, LOGGER_TIME_FORMAT);
        named.warning("value %d of %s", 7, "x");
    }
    EXPECT_TRUE(matchesDigits(readFile(log.path), LOCAL_STAMP + " Util: WARNING  value 7 of x\n"));

    TempLog unnamed;
    {
        Logger logger("", unnamed.path, Logger::ALL, Logger::CUSTOM, LOGGER_TIME_FORMAT);
        logger.info("m");
    }
    EXPECT_TRUE(matchesDigits(readFile(unnamed.path), LOCAL_STAMP + " INFO     m\n"));

    TempLog emptyFormat;
    {
        Logger logger("Name:", emptyFormat.path, Logger::ALL, Logger::CUSTOM, "");
        // CUSTOM with an empty format writes no stamp, and an embedded newline is written as it
        // is.
        logger.error("two\nlines");
    }
    EXPECT_EQ(readFile(emptyFormat.path), "Name: ERROR    two\nlines\n");

    TempLog utc;
    {
        Logger logger("U:", utc.path, Logger::ALL, Logger::UTC, "");
        // A 5000-character message must come through whole, and UTC writes a stamp ending in Z.
        logger.info("%s", std::string(5000, 'a').c_str());
    }
    EXPECT_TRUE(matchesDigits(readFile(utc.path), "9999-99-99T99:99:99Z U: INFO     " + std::string(5000, 'a') + "\n"));
}

TEST(Logger, LevelNames) {
    // Short forms such as warn and Crit are accepted regardless of case. Unknown text, empty text
    // or a leading space gives the default passed in.
    EXPECT_EQ(Logger::getLevelFromString("warn", Logger::INFO), Logger::WARNING);
    EXPECT_EQ(Logger::getLevelFromString("Crit", Logger::INFO), Logger::CRITICAL);
    EXPECT_EQ(Logger::getLevelFromString("none", Logger::INFO), Logger::NONE);
    for (const char* unknown : {"verbose", "", " INFO"}) {
        EXPECT_EQ(Logger::getLevelFromString(unknown, Logger::ERROR), Logger::ERROR) << unknown;
    }
}

TEST(Logger, UnopenableFileFallsBackToStandardError) {
    testing::internal::CaptureStderr();
    {
        // A file in a missing folder cannot be opened, so lines go to standard error in the same
        // layout.
        Logger logger("X:", "/nonexistent-dir/log.txt", Logger::ALL, Logger::NO_TIME, "");
        logger.info("to stderr");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "X: INFO     to stderr\n");
}
