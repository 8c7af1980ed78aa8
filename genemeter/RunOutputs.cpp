#include "RunOutputs.h"

#include <filesystem>
#include <system_error>

namespace {

// A temporary left by an earlier run that was killed must not be published as this run's.
void removeLeftover(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) throw std::system_error(error, "Cannot remove " + path + ", left by an earlier run");
}

}  // namespace

void RunOutputs::add(const std::string& temporary, const std::string& finalName) {
    removeLeftover(temporary);
    _partial.add(temporary);
    _finalNames.emplace_back(temporary, finalName);
}

void RunOutputs::addScratch(const std::string& path) {
    removeLeftover(path);
    _partial.add(path);
}

void RunOutputs::publish() {
    for (const auto& [temporary, finalName] : _finalNames) {
        if (!std::filesystem::exists(temporary)) continue;  // an output this run had no content for
        _partial.add(finalName);
        std::error_code error;
        std::filesystem::rename(temporary, finalName, error);
        if (error) throw std::system_error(error, "Cannot rename " + temporary + " to " + finalName);
    }
    _partial.complete();
}
