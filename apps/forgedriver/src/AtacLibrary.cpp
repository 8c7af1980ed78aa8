/*
 * Runs one ATAC library through Readforge and then through alignment. The library's intermediate
 * files are recorded for removal before they are written, and its lanes are streamed to Readforge
 * through named pipes owned by a StreamingSession. Readforge's metrics are renamed to the
 * library's own temporary name, and its passing-read count decides whether the step succeeded and
 * whether the FASTQs are sorted. Alignment and sorting follow only on success. Each step's
 * duration is stored in elapsed_times under a fixed step name through set_step_time.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "Text.h"
#include "forgedriver/Forgedriver.h"
#include "fragmap/Fragmap.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace forgedriver {

namespace {

// Libraries with at most this many passing reads have their Readforge FASTQs sorted in place
// before alignment.
constexpr int64_t THRESHOLD_FOR_SORT = 100000;
// The bwa-mem2 -K value, in bases, added when the given parameters fix none.
constexpr int64_t BATCH_SIZE = 4000000;

// Seconds on the monotonic clock; only differences between two calls are used, so its epoch does
// not matter.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Readforge applies the first lane's bead version and orientation to the whole merged stream, so lanes that
// disagree would be read with the wrong layout.
void check_lanes_agree(const std::vector<LaneRecord>& library_info, const std::string& library_name) {
    // Every lane is compared with the first one, so a library of a single lane always passes; the
    // message lists every lane's value.
    for (const char* key : {"beadVersion", "indexReadOrientation"}) {
        for (const LaneRecord& record : library_info)
            if (record.at(key).as_text() != library_info.front().at(key).as_text())
                throw std::invalid_argument("Lanes of library " + library_name + " differ in " + key + ": " +
                                            joined(library_info, key));
    }
}

// The batch size the aligner parameters fix ("-K <bases>" or "-K<bases>", the last one given), or nothing.
std::optional<std::string> batch_size_of(const std::string& params) {
    // Examples: "-t 4 -K 1000" gives "1000", "-K5000 -K 200" gives "200" (the last wins), a
    // trailing "-K" gives "", and parameters without -K give nothing.
    std::istringstream words(params);
    std::string word;
    std::optional<std::string> bases;
    while (words >> word) {
        if (!word.starts_with("-K")) continue;
        if (word.size() > 2)
            bases = word.substr(2);
        else if (std::string value; words >> value)
            bases = value;
        else
            bases = "";
    }
    return bases;
}

// A real count is truncated toward zero (12.0 gives 12); any other type is read as an integer.
int64_t passing_reads(const std::string& metrics_file) {
    const support::Value document = support::json_load_file(metrics_file);
    const support::Value& count = document["Read Quality Metrics"]["Combined_stats"]["Number passing reads"];
    return count.is_real() ? static_cast<int64_t>(count.as_real()) : count.as_int();
}

}  // namespace

// A linear search, so the first matching entry is updated in place and keeps its position; an
// unknown step is appended at the end.
void set_step_time(std::vector<std::pair<std::string, double>>& steps, const std::string& step, double seconds) {
    for (auto& [name, value] : steps)
        if (name == step) {
            value = seconds;
            return;
        }
    steps.emplace_back(step, seconds);
}

void process_ATAC_library(const std::vector<LaneRecord>& library_info, Dict& args,
                          const std::vector<std::string>& forgelet_extra_args,
                          std::vector<std::pair<std::string, double>>& elapsed_times) {
    double start_time = now();
    // Checked before front() is read below.
    if (library_info.empty()) throw std::invalid_argument("A library needs at least one lane record");
    const std::string library_name = library_info.front().at("library").as_text();
    support::check_outside_name("library name", library_name);
    check_lanes_agree(library_info, library_name);
    support::log::info("Started processing library: " + library_name);
    // Recorded before Readforge or the aligner writes them, so that a failed or stopped run
    // removes them.
    for (const std::string& file : std::vector<std::string>{
             library_name + "_R1.annotated.fastq.gz", library_name + "_R2.annotated.fastq.gz",
             "ReadQualityMetrics.json", library_name + ".fixmate.bam", library_name + ".sort.bam",
             library_name + ".sort.bam.bai", library_name + ".sort.bam.csi", library_name + ".alignment.metrics.txt"})
        run_files::record(file);
    // The library's metrics get their final name with the run's outputs, once every step has succeeded.
    const std::string metrics_file = unpublished_name(library_read_quality_file(library_name));
    // Both names are recorded, so a failure removes the temporary file, and the final name appears
    // only when the whole run publishes.
    run_files::publish_at_end(metrics_file, library_read_quality_file(library_name));

    // From here on, an exception before cleanup leaves the session's destructor to stop the
    // feeders and remove the pipes.
    StreamingSession session;
    setup_streaming_for_Forgelet_ATAC(library_info, session);
    const int64_t threads = args.at("threads").as_int();
    const std::vector<std::string> local =
        atac_forgelet_extra_args(forgelet_extra_args, library_info, session.pipes, threads);

    bool forgelet_success = false;
    int64_t reads_sent_to_bam = 0;
    // Any exception from Readforge, the rename or the count checks lands in the catch below,
    // leaving forgelet_success false.
    try {
        run_forgelet(args, local);
        // Readforge always writes ReadQualityMetrics.json; moving it to the library's own name
        // keeps the next library's run from overwriting it.
        std::filesystem::rename("ReadQualityMetrics.json", metrics_file);
        reads_sent_to_bam = passing_reads(metrics_file);
        if (reads_sent_to_bam < 0)
            throw std::invalid_argument("Invalid number of reads with cell barcode annotation (" +
                                        std::to_string(reads_sent_to_bam) +
                                        ") encountered from Readforge. Please contact support for help.");
        if (reads_sent_to_bam == 0)
            throw std::invalid_argument(
                "There were no reads annotated with a cell barcode, please check that you are providing valid fastq "
                "inputs.");
        forgelet_success = true;
    } catch (const std::exception& error) {
        support::log::error("Failed to execute Readforge. Will not proceed with alignment.");
        support::log::exception(error);
    }
    // Cleanup runs whatever Readforge's outcome; feeders are judged against that outcome, and
    // their errors fail the library even after Readforge succeeded.
    const std::vector<std::string> errors = session.cleanup(forgelet_success);
    if (!errors.empty() || !forgelet_success) {
        support::log::error(join(errors, "\n"));
        // Lanes are read again only when Readforge failed, so that the error can name a bad file
        // or mismatched record counts.
        const std::vector<std::string> faults =
            forgelet_success ? std::vector<std::string>{} : lane_faults(library_info);
        for (const std::string& fault : faults) support::log::error(fault);
        throw std::runtime_error("Encountered errors in processing library: " + library_name +
                                 (faults.empty() ? "" : ". " + join(faults, ". ")));
    }
    // This time also covers the lane checks and the pipe setup, since start_time was taken at
    // entry.
    set_step_time(elapsed_times, "Cell Barcode Identification", now() - start_time);
    start_time = now();

    // The aligner estimates insert sizes per batch and its batch is a number of bases times its thread count: a
    // fixed batch size, with the pairs in an order that depends on the input alone (as Readforge writes them),
    // gives the same alignments at any thread count. A batch size among the given parameters is kept.
    std::string extra_bwa_mem2_params = args.at("bwa_mem2_params").as_text();
    // Example: empty parameters become " -K 4000000"; "-K 1000" is left as it is.
    std::optional<std::string> batch_size = batch_size_of(extra_bwa_mem2_params);
    if (!batch_size) {
        batch_size = std::to_string(BATCH_SIZE);
        extra_bwa_mem2_params += " -K " + *batch_size;
    }
    // Compared with the passing-read count, e.g. 100000 reads are sorted and 100001 are not.
    if (reads_sent_to_bam <= THRESHOLD_FOR_SORT) {
        sort_forgelet_fastqs_in_place(library_name);
        support::log::info("Found <= " + std::to_string(THRESHOLD_FOR_SORT) +
                           " reads, sending bwa-mem2 sorted fastqs with parameter -K " + *batch_size);
    }
    // With alignment disabled, the library ends after Readforge, with no alignment or sorting
    // times recorded.
    if (args.at("disable_alignment").as_bool()) return;

    fragmap::run_bwa_mem2(args.at("index").as_text(), threads, library_name, extra_bwa_mem2_params);
    set_step_time(elapsed_times, "Alignment and Bam Generation", now() - start_time);
    start_time = now();
    // The mito contig names reach the metrics step as one comma-separated string.
    fragmap::sort_and_generate_metrics(threads, join(args.at("mito_contigs").as_texts(), ","), library_name);
    set_step_time(elapsed_times, "Bam Sorting and Metrics Generation", now() - start_time);
    support::log::info("\n");
    support::log::info("Finished processing library: " + library_name);
    support::log::info("-----------------------------------------------------------");
}

}  // namespace forgedriver
