#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/LogCapture.h"
#include "support/Files.h"

// Each test runs in a fresh temporary working folder, removed afterwards, with the package log captured.
class FreshFolder : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        previous_ = fs::current_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                ("genomegate_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "work");
        fs::current_path(root_ / "work");
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        if (!HasFailure()) std::filesystem::remove_all(root_);
    }

    // Writes `text` to `path` (relative to the working folder), making its folders.
    static std::string write(const std::string& path, const std::string& text) {
        const std::filesystem::path p(path);
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return path;
    }
    static std::string read(const std::string& path) { return support::read_text_file(path); }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }

    std::string log_text() { return log_.text(); }
    // What the log received since the last call.
    std::string new_log() {
        const std::string text = log_.text();
        const std::string fresh = text.substr(std::min(log_seen_, text.size()));
        log_seen_ = text.size();
        return fresh;
    }
    // The folder that holds the working folder, for files that must lie outside it.
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path root_;
    LogCapture log_;
    std::size_t log_seen_ = 0;
};
