#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Interruption.h"
#include "support/Files.h"

namespace genomegate {

// The files of a run: written under temporary names in the working folder and given their final
// names together by publish(), once every check has passed. What is not published (the run failed,
// or a stop signal ended it) is removed, and so is what the run made under a final name of its own.
class TemporaryFiles {
public:
    // A temporary name for `final_name` (its name with this process's id in front).
    std::string add(const std::string& final_name) {
        entries_.emplace_back("." + std::to_string(::getpid()) + "." + final_name, final_name);
        partial_.add(entries_.back().first);
        return entries_.back().first;
    }
    // A file the run writes under its final name (one that messages name, or that names what is made
    // from it): removed unless published.
    void add_written(const std::string& path) { partial_.add(path); }
    // `path`, when nothing is there yet, is about to be made by the run: it is removed, with
    // everything in it, unless published; what was there before the run stays.
    void add_made(const std::string& path) {
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) partial_.add(path);
    }
    // A file that stays unless the run is published, which removes it (one the run replaces with a
    // file of another name).
    void remove_when_published(const std::string& path) { replaced_.push_back(path); }
    // Renames every temporary that was written onto its final name, in the order added; when one
    // cannot be renamed, those renamed before it are removed, so that none is left without the others.
    // Then removes the files that the run replaces.
    void publish() {
        support::PublishedTogether renamed;
        for (const auto& [temporary, final_name] : entries_) {
            std::error_code error;
            if (!std::filesystem::exists(std::filesystem::symlink_status(temporary, error))) continue;
            if (std::rename(temporary.c_str(), final_name.c_str()) != 0)
                throw std::runtime_error("cannot rename " + temporary + " to " + final_name + ": " +
                                         support::errno_text(errno));
            renamed.add(final_name);
        }
        renamed.complete();
        entries_.clear();
        partial_.complete();
        for (const auto& path : replaced_)
            if (std::remove(path.c_str()) != 0 && errno != ENOENT)
                throw std::runtime_error("cannot remove " + path + ": " + support::errno_text(errno));
        replaced_.clear();
    }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
    std::vector<std::string> replaced_;
    interruption::PartialOutputs partial_;
};

// prepare_predefined_peaks, its files ("predefined_ATAC_Peaks.bed.gz" with its index, and the plain
// copy of a compressed input) published with the run's `outputs`.
void prepare_predefined_peaks(const std::string& predefined_peaks, const std::set<std::string>& reference_seqnames,
                              TemporaryFiles& outputs);

// prepare_reference_archive, the GTF with the extra sequences published with the run's `outputs`:
// until then the reference folder keeps its own GTF beside it.
std::string prepare_reference_archive(const std::string& reference_archive, const std::vector<std::string>& assay,
                                      const std::vector<std::string>& fastas, TemporaryFiles& outputs);

}  // namespace genomegate
