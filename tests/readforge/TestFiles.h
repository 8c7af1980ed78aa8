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

// Builds a decimal-comma locale in a scratch folder; empty when the system cannot.
inline std::string decimalCommaLocale() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "readforge_locale";
    std::filesystem::create_directories(folder);
    setenv("LOCPATH", folder.c_str(), 1);
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
        return "de_DE.UTF-8";
    }
    const std::string command = "localedef -i de_DE -f UTF-8 " + (folder / "de_DE.utf8").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        return "";
    }
    return "de_DE.UTF-8";
}
