#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fragmap/AtacNames.h"
#include "fragmap/Fragmap.h"
#include "support/PackageLogger.h"
#include "support/Shell.h"

namespace fragmap {

namespace {

namespace shell = support::shell;

constexpr int kMaxSortThreads = 24;
constexpr int kLogTailLines = 50;

// One of the two commands that run side by side, as a process group of its own: a stop signal passed on to it, or
// the death of this process, ends it and removes the partial outputs.
struct Stage {
    Stage(std::string command_text, std::vector<std::string> outputs)
        : command(std::move(command_text)), partial_outputs(std::move(outputs)) {}
    std::string command;
    std::vector<std::string> partial_outputs;
    bool failed = false;
    std::exception_ptr error;  // the command could not be run at all
};

void run_stage(Stage& stage) {
    shell::RunOptions as_group;
    as_group.partial_outputs = stage.partial_outputs;
    try {
        shell::shell_command_log_stderr(stage.command, as_group);
    } catch (const shell::CalledProcessError&) {
        stage.failed = true;
    } catch (...) {
        stage.error = std::current_exception();
    }
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The contig length of an "@SQ" header line: the first "LN:" field's value.
std::int64_t sequence_length(std::string_view line) {
    for (std::string_view field : split(line, '\t')) {
        if (field.substr(0, 3) != "LN:") continue;
        std::string_view value = field.substr(3);
        value = value.substr(0, value.find(':'));
        std::int64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty())
            throw std::invalid_argument("invalid contig length '" + std::string(value) +
                                        "' in header line: " + std::string(line));
        return length;
    }
    throw std::invalid_argument("header line without an LN field: " + std::string(line));
}

}  // namespace

std::string choose_bam_idx_type(const std::string& bam_file, std::int64_t size_threshold) {
    const shell::CapturedRun run = shell::run_captured({"samtools", "view", "-H", bam_file});
    if (run.returncode != 0) {
        support::log::error("Error extracting BAM header: " + run.err);
        throw std::runtime_error("Error extracting BAM header from " + bam_file);
    }
    std::string_view header = run.out;
    if (!header.empty() && header.back() == '\n') header.remove_suffix(1);
    for (std::string_view line : split(header, '\n')) {
        if (line.substr(0, 3) != "@SQ") continue;
        if (sequence_length(line) > size_threshold) {
            support::log::info("Contig larger than " + std::to_string(size_threshold) + ": " + std::string(line));
            return "csi";
        }
    }
    return "bai";
}

SortMetricsThreads sort_and_metrics_threads(std::int64_t threads) {
    const int metrics = threads >= 4 ? 2 : 1;
    std::int64_t sort = threads - metrics;
    if (sort < 1) sort = 1;
    if (sort > kMaxSortThreads) sort = kMaxSortThreads;
    return {static_cast<int>(sort), metrics};
}

std::string sort_command(const std::string& library_name, int sort_threads, const std::string& index_extension) {
    return "samtools sort -m 1G -@ " + std::to_string(sort_threads) + " --write-index -o " + library_name +
           ".sort.bam##idx##" + library_name + ".sort.bam." + index_extension + " " + library_name +
           ".fixmate.bam 2> " + library_name + ".samtools-sort.log.txt && touch " + library_name + ".sort.bam.bai";
}

std::string metrics_command(const std::string& library_name, const std::string& mito_contigs, int metrics_threads) {
    // An empty list stays one (empty) word, so chromastat measures without mitochondrial contigs.
    return "chromastat " + library_name + ".fixmate.bam " + shell::shell_quote(mito_contigs) + " " +
           std::to_string(metrics_threads) + " > " + library_name + ".alignment.metrics.txt 2> " + library_name +
           ".chromastat.log.txt";
}

void sort_and_generate_metrics(std::int64_t threads, const std::string& mito_contigs, const std::string& library_name) {
    check_atac_name("library name", library_name);
    const SortMetricsThreads split_threads = sort_and_metrics_threads(threads);
    support::log::info("Sorting aligned bam and generating related metrics.");
    const std::vector<std::string> logs = {library_name + ".samtools-sort.log.txt",
                                           library_name + ".chromastat.log.txt"};
    const std::string fixmate_bam = library_name + ".fixmate.bam";
    const std::string index_extension = choose_bam_idx_type(fixmate_bam);

    // A stop ends the pair as a whole: whichever command it finds running takes the other's outputs with its own.
    const std::vector<std::string> outputs = {library_name + ".sort.bam", library_name + ".sort.bam." + index_extension,
                                              library_name + ".sort.bam.bai", library_name + ".alignment.metrics.txt"};
    std::vector<Stage> stages = {{sort_command(library_name, split_threads.sort, index_extension), outputs},
                                 {metrics_command(library_name, mito_contigs, split_threads.metrics), outputs}};
    // The sort starts last, so that it is the command a stop signal to this process is passed on to first: it is the
    // one that writes files when it ends (the index, the touched .bai), which must not come after their removal.
    std::atomic<bool> metrics_ended{false};
    std::thread metrics_stage([&] {
        run_stage(stages[1]);
        metrics_ended = true;
    });
    while (shell::foreground_child() == 0 && !metrics_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run_stage(stages[0]);
    metrics_stage.join();

    std::vector<std::pair<std::string, std::string>> failures;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (stages[i].error) std::rethrow_exception(stages[i].error);
        if (stages[i].failed)
            failures.emplace_back("Command Failed: " + stages[i].command, shell::tail(kLogTailLines, logs[i]));
    }
    for (const auto& [message, log_tail] : failures)
        support::log::error("\n    " + message + ":\n    " + log_tail + "\n");
    if (!failures.empty()) {
        // The logs share the full disk and may have lost the cause.
        const std::string full_disk = no_space_left_for(library_name + ".sort.bam");
        throw std::runtime_error(failures.front().first + (full_disk.empty() ? "" : " (" + full_disk + ")"));
    }
    if (std::remove(fixmate_bam.c_str()) != 0)
        throw std::runtime_error("cannot delete " + fixmate_bam + ": " + std::strerror(errno));
}

}  // namespace fragmap
