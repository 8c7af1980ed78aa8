#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../common/ScratchDirectory.h"

// A test fixture owning a fresh scratch folder, removed after each test.
class ScratchDir : public ::testing::Test {
protected:
    // Writes `text` to `name` in the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    TemporaryFolder folder{"chainsmith_test_"};
    const std::filesystem::path dir = folder.path;
};
