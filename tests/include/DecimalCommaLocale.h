#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// A locale whose decimal sign is a comma (de_DE.UTF-8), compiled with localedef into a scratch
// folder of its own, so that tests can run code and programs under it on any machine with the
// locale sources installed. Built once per test process; the folder goes at exit.
namespace decimal_comma {

inline constexpr const char* NAME = "de_DE.UTF-8";

// The folder to give as LOCPATH; throws when localedef cannot build the locale.
inline const std::string& localePath() {
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("decimal_comma_locale_" + std::to_string(getpid()));
        Folder() {
            std::filesystem::remove_all(path);
            std::filesystem::create_directories(path);
            const std::string command =
                "localedef -i de_DE -f UTF-8 '" + (path / "de_DE.utf8").string() + "' >/dev/null 2>&1";
            // localedef answers 1 when it only warned; the locale is usable when its files are there.
            const int status = std::system(command.c_str());
            if (status == -1 || !std::filesystem::exists(path / "de_DE.utf8" / "LC_NUMERIC")) {
                throw std::runtime_error("localedef cannot build " + std::string(NAME) +
                                         " (are the locale sources of the package 'locales' installed?)");
            }
        }
        ~Folder() {
            std::error_code error;
            std::filesystem::remove_all(path, error);
        }
    };
    static const Folder folder;
    static const std::string text = folder.path.string();
    return text;
}

// Sets LOCPATH, LC_ALL and LC_NUMERIC of this process to the decimal-comma locale (children
// started meanwhile inherit them) and this process's numeric locale to it; puts everything back
// at the end of the scope.
class Scope {
public:
    Scope() {
        save("LOCPATH", locpath_);
        save("LC_ALL", lcAll_);
        save("LC_NUMERIC", lcNumeric_);
        const std::string& path = localePath();
        setenv("LOCPATH", path.c_str(), 1);
        setenv("LC_ALL", NAME, 1);
        setenv("LC_NUMERIC", NAME, 1);
        if (std::setlocale(LC_NUMERIC, NAME) == nullptr) {
            throw std::runtime_error(std::string("cannot enter the locale ") + NAME + " built in " + path);
        }
    }
    ~Scope() {
        std::setlocale(LC_NUMERIC, "C");
        restore("LOCPATH", locpath_);
        restore("LC_ALL", lcAll_);
        restore("LC_NUMERIC", lcNumeric_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    struct Saved {
        bool set = false;
        std::string value;
    };
    static void save(const char* name, Saved& saved) {
        const char* value = std::getenv(name);
        saved.set = value != nullptr;
        saved.value = value != nullptr ? value : "";
    }
    static void restore(const char* name, const Saved& saved) {
        if (saved.set) {
            setenv(name, saved.value.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    Saved locpath_;
    Saved lcAll_;
    Saved lcNumeric_;
};

}  // namespace decimal_comma
