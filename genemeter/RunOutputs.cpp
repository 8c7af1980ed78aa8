#include "RunOutputs.h"

#include <filesystem>
#include <system_error>

void RunOutputs::add(const std::string& temporary, const std::string& finalName) {
    _partial.add(temporary);
    _finalNames.emplace_back(temporary, finalName);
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
