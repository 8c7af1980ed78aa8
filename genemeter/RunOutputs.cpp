#include "RunOutputs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "GenemeterState.h"
#include "PublishedTogether.h"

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

void RunOutputs::checkFinalName(const std::string& finalName) const {
    if (!exists(finalName)) return;
    for (const std::string& input : _inputs) {
        if (sameFile(input, finalName)) {
            throw std::runtime_error("The input " + input + " has the name of the output " + finalName +
                                     " of this run: move it out of the working folder or rename it");
        }
    }
    // An earlier run published files only: a folder under an output's name is the user's, and
    // replacing it would take all it holds.
    std::error_code error;
    if (std::filesystem::symlink_status(finalName, error).type() == std::filesystem::file_type::directory) {
        throw std::runtime_error(
            "The folder " + finalName +
            " has the name of an output of this run: move it out of the working folder or rename it");
    }
}

void RunOutputs::add(const std::string& temporary, const std::string& finalName) {
    checkFinalName(finalName);
    removeLeftover(temporary);
    _partial.add(temporary);
    _finalNames.emplace_back(temporary, finalName);
}

void RunOutputs::addScratch(const std::string& path) {
    removeLeftover(path);
    _partial.add(path);
}

void RunOutputs::addEarlierNumbered(const std::string& before, const std::string& after) {
    std::vector<std::string> earlier;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (name.size() > before.size() + after.size() && name.starts_with(before) && name.ends_with(after) &&
            isOutputNumber(std::string_view(name).substr(before.size(), name.size() - before.size() - after.size()))) {
            earlier.push_back(name);
        }
    }
    std::sort(earlier.begin(), earlier.end());
    for (const std::string& name : earlier) checkFinalName(name);
    _earlierNumbered.insert(_earlierNumbered.end(), earlier.begin(), earlier.end());
}

void RunOutputs::publish() {
    std::vector<std::pair<std::string, std::string>> written;
    std::vector<std::string> mayWrite = _earlierNumbered;
    for (const auto& [temporary, finalName] : _finalNames) {
        mayWrite.push_back(finalName);
        if (exists(temporary)) written.emplace_back(temporary, finalName);  // else no content for it in this run
    }
    for (const auto& [temporary, finalName] : written) {
        publication::PublishedTogether::check_replaceable(temporary, finalName);
    }
    // The clean-up of a stop signal waits for the publishing: it comes before it, and the earlier outputs
    // stay whole, or after it, when this run's are all in place (and the run ends by the signal).
    interruption::runUninterrupted([&] {
        publication::PublishedTogether published(
            [](const std::string& message) { gLogger.info("%s", message.c_str()); });
        published.may_write(std::move(mayWrite));
        for (const auto& [temporary, finalName] : written) published.rename(temporary, finalName);
        published.complete();
    });
    _partial.complete();
}
