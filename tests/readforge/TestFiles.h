/*
 * Gives each test a temporary folder named after the caller's name and the process id, emptied
 * when created and deleted with its contents when the object goes out of scope, with helpers that
 * write files into it and build paths inside it.
 */
#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A scratch folder for one test, removed with everything in it at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, error);
    }
    std::string file(const std::string& name, const std::string& content) const {
        const std::filesystem::path target = path / name;
        std::ofstream(target) << content;
        return target.string();
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
    std::filesystem::path path;
};
