#pragma once

#include <signal.h>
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
#include "genomegate/Genomegate.h"
#include "support/Files.h"
#include "support/PackageLogger.h"

namespace genomegate {

// The files of a run: written under temporary names in the working folder and given their final
// names together by publish(), once every check has passed. What is not published (the run failed,
// or a stop signal ended it) is removed, and so is what the run made under a final name of its own.
class TemporaryFiles {
public:
    // A run killed (by SIGKILL, which leaves it no time to remove anything) leaves its temporaries: they
    // are removed here, before this run makes its own.
    TemporaryFiles() { remove_left_over(); }

    // A temporary name for `final_name` (its name with this process's id in front).
    std::string add(const std::string& final_name) {
        entries_.emplace_back("." + std::to_string(::getpid()) + "." + final_name, final_name);
        partial_.add(entries_.back().first);
        return entries_.back().first;
    }
    // The names to show in messages for `paths`: the final name of each temporary, the others as they are.
    std::vector<std::string> shown_names(const std::vector<std::string>& paths) const {
        std::vector<std::string> names;
        for (const auto& path : paths) {
            names.push_back(path);
            for (const auto& [temporary, final_name] : entries_)
                if (temporary == path) names.back() = final_name;
        }
        return names;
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
    // Every file of the working folder that the run may publish through add(): what an earlier run left
    // under those names and this run does not write goes when the run is published. The reference folder
    // is not among them: a run that does not build it may read it.
    void may_write_every_file() {
        for (const std::string& name : published_names())
            if (name != REFERENCE_ARCHIVE_TOP_LEVEL_DIR) may_write_.push_back(name);
    }
    // Renames every temporary that was written onto its final name, in the order added, once each final
    // name is known to take it; when one cannot be renamed, those renamed before it are taken back and the
    // files they replaced put back, so that none is left without the others. Then removes the files that
    // the run replaces.
    void publish() {
        std::vector<std::pair<std::string, std::string>> written;
        for (const auto& entry : entries_) {
            std::error_code error;
            if (std::filesystem::exists(std::filesystem::symlink_status(entry.first, error))) written.push_back(entry);
        }
        for (const auto& [temporary, final_name] : written)
            support::PublishedTogether::check_replaceable(temporary, final_name);
        support::PublishedTogether renamed;
        renamed.may_write(may_write_);
        for (const auto& [temporary, final_name] : written) renamed.rename(temporary, final_name);
        renamed.complete();
        entries_.clear();
        partial_.complete();
        for (const auto& path : replaced_)
            if (std::remove(path.c_str()) != 0 && errno != ENOENT)
                throw std::runtime_error("cannot remove " + path + ": " + support::errno_text(errno));
        replaced_.clear();
    }

private:
    // The final names given temporaries by add(), in the working folder.
    static const std::set<std::string>& published_names() {
        static const std::set<std::string> names = {REFERENCE_ARCHIVE_TOP_LEVEL_DIR,
                                                    "combined_fastas.fasta",
                                                    "transcript_length.json",
                                                    "predefined_ATAC_Peaks.bed.gz",
                                                    "predefined_ATAC_Peaks.bed.gz.tbi",
                                                    "full-gene-list.json",
                                                    "target-gene.json"};
        return names;
    }
    static bool is_published_name(const std::string& name) { return published_names().count(name) > 0; }
    // Removes the temporaries (".<pid>.<final name>") of runs whose process is gone.
    static void remove_left_over() {
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            const std::string name = entry.path().filename().string();
            const auto dot = name.find('.', 1);
            if (name.size() < 3 || name[0] != '.' || dot == std::string::npos || dot == 1 || dot > 10 ||
                name.find_first_not_of("0123456789", 1) != dot || !is_published_name(name.substr(dot + 1)))
                continue;
            const long pid = std::stol(name.substr(1, dot - 1));
            const bool running = pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
            if (running) continue;
            support::log::info("Removing " + name + ", left by a run that was killed");
            std::filesystem::remove_all(entry.path());
        }
    }

    std::vector<std::pair<std::string, std::string>> entries_;
    std::vector<std::string> replaced_;
    std::vector<std::string> may_write_;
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
