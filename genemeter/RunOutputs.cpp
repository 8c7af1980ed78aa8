#include "RunOutputs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "GenemeterState.h"

namespace {

// A temporary left by an earlier run that was killed must not be published as this run's.
void removeLeftover(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) throw std::system_error(error, "Cannot remove " + path + ", left by an earlier run");
}

bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// The numbers a run gives its outputs: 1, 2, ... written without leading zeros.
bool isOutputNumber(std::string_view text) {
    return !text.empty() && text[0] != '0' &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

void RunOutputs::removeEarlierOutput(const std::string& finalName) {
    if (!exists(finalName)) return;
    for (const std::string& input : _inputs) {
        if (sameFile(input, finalName)) {
            throw std::runtime_error("The input " + input + " has the name of the output " + finalName +
                                     " of this run: move it out of the working folder or rename it");
        }
    }
    // An earlier run published files only: a folder under an output's name is the user's, and
    // removing it would take all it holds.
    std::error_code error;
    if (std::filesystem::symlink_status(finalName, error).type() == std::filesystem::file_type::directory) {
        throw std::runtime_error(
            "The folder " + finalName +
            " has the name of an output of this run: move it out of the working folder or rename it");
    }
    removeLeftover(finalName);
    gLogger.info("Removed %s, written by an earlier run in this folder", finalName.c_str());
}

void RunOutputs::add(const std::string& temporary, const std::string& finalName) {
    removeEarlierOutput(finalName);
    removeLeftover(temporary);
    _partial.add(temporary);
    _finalNames.emplace_back(temporary, finalName);
}

void RunOutputs::addScratch(const std::string& path) {
    removeLeftover(path);
    _partial.add(path);
}

void RunOutputs::removeEarlierNumbered(const std::string& before, const std::string& after) {
    std::vector<std::string> earlier;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (name.size() > before.size() + after.size() && name.starts_with(before) && name.ends_with(after) &&
            isOutputNumber(std::string_view(name).substr(before.size(), name.size() - before.size() - after.size()))) {
            earlier.push_back(name);
        }
    }
    std::sort(earlier.begin(), earlier.end());
    for (const std::string& name : earlier) removeEarlierOutput(name);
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
