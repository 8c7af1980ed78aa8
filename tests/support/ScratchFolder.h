#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

// A path in a scratch folder of this test program; the folder is removed when the program ends.
inline std::string scratch_path(const std::string& prefix, const std::string& name) {
    struct Folder {
        std::filesystem::path path;
        explicit Folder(const std::string& p)
            : path(std::filesystem::path(::testing::TempDir()) / (p + std::to_string(::getpid()))) {
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder(prefix);
    return (folder.path / name).string();
}
