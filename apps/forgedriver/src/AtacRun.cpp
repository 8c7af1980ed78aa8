/*
 * Runs the ATAC road of forgedriver at run level. It checks library names and prepares any
 * predefined peaks, then processes each library. After that it merges the metrics and joins the
 * per-library sorted BAMs into one. From the merged BAM it builds and post-processes fragments and
 * derives genome and contig sizes from the header, then either publishes the predefined peaks or
 * calls peaks. Outputs written under final names are recorded with run_files before they are
 * written. Step times gather in an ElapsedTimes list keyed by library or run name, found or added
 * through steps_of, and end as a logged table with a total over all steps.
 */
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "Text.h"
#include "cutsitemaker/Cutsitemaker.h"
#include "forgedriver/Forgedriver.h"
#include "fragmap/AtacNames.h"
#include "fragmap/Fragmap.h"
#include "summitscan/Summitscan.h"
#include "support/Files.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace forgedriver {

namespace {

// Seconds on the steady clock as a double; only the difference of two calls is used, so the
// clock's epoch does not matter.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Finds the step list for key by a linear scan and appends an empty one when none exists, so keys
// keep the order they were first asked for, which is the order timing_table prints them in. The
// returned reference points into elapsed_times and holds only until a later call appends another
// key.
std::vector<std::pair<std::string, double>>& steps_of(ElapsedTimes& elapsed_times, const std::string& key) {
    for (auto& [name, steps] : elapsed_times)
        if (name == key) return steps;
    return elapsed_times.emplace_back(key, std::vector<std::pair<std::string, double>>{}).second;
}

// The cast to unsigned char keeps std::tolower defined for bytes with the high bit set.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Splits at every tab and keeps empty fields: a, tab, b, tab gives a, b and an empty third field,
// and a line with no tab gives one field.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

// Trims whitespace, then std::stoll must consume the whole rest: " 42 " gives 42, while "42x" (2
// of 3 characters used) and an empty value throw std::invalid_argument; stoll itself throws when
// there are no leading digits or the value is out of range.
int64_t header_length(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    const std::string digits = text.substr(first, last - first);
    size_t used = 0;
    const long long value = digits.empty() ? 0 : std::stoll(digits, &used);
    if (digits.empty() || used != digits.size()) throw std::invalid_argument("Not a contig length: " + text);
    return value;
}

void merge_library_bams(const std::vector<std::string>& library_sorted_bams, const std::string& merged_bam,
                        const std::string& idx_ext, int64_t threads) {
    // The ##idx## form of the output name tells samtools where --write-index puts the index, which
    // is the merged BAM name plus the chosen extension.
    std::vector<std::string> command = {"samtools", "merge", "-@", std::to_string(threads)};
    command.insert(command.end(), library_sorted_bams.begin(), library_sorted_bams.end());
    command.insert(command.end(), {"--write-index", "-o", merged_bam + "##idx##" + merged_bam + "." + idx_ext});
    support::shell::shell_command_log_stderr(command, ending_with_the_step());
    // The library files are deleted only after the merge has returned; a failed removal of a BAM
    // or its index is only a warning.
    for (const std::string& bam : library_sorted_bams) {
        std::error_code bam_error, index_error;
        std::filesystem::remove(bam, bam_error);
        std::filesystem::remove(bam + "." + idx_ext, index_error);
        if (bam_error || index_error) support::log::warning("Unable to delete all library bam files.");
    }
}

// True only when the first two bytes are the gzip magic 0x1f 0x8b, which bgzip output also starts
// with; an unopenable file or one shorter than two bytes counts as not gzip.
bool gzip_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[2] = {};
    return in.read(magic, 2) && magic[0] == '\x1f' && magic[1] == '\x8b';
}

// The user's peaks (plain BED, gzip or bgzip) in the layout genomegate prepares them in, under a temporary name:
// sorted by contig and position (rows in that order already keep their order), compressed with bgzip and indexed
// with tabix. Done before the libraries run, so that peaks tabix cannot index stop the run before any work.
struct PreparedPeaks {
    // partial is where the sorted, compressed peaks and their .tbi stay until publish_peaks
    // renames both to final_name.
    std::string partial, final_name;
};
PreparedPeaks prepare_predefined_peaks(const std::string& predefined_peaks, const std::string& run_name,
                                       int64_t threads) {
    using support::shell::shell_quote;
    PreparedPeaks peaks{run_name + "_ATAC_Peaks.bed.gz.partial", run_name + "_ATAC_Peaks.bed.gz"};
    // All four names, temporary and final, are recorded before anything is written.
    for (const std::string& name : {peaks.partial, peaks.partial + ".tbi", peaks.final_name, peaks.final_name + ".tbi"})
        run_files::record(name);
    const std::string source = shell_quote(predefined_peaks);
    // bgzip -d reads both gzip and bgzip input; anything else is read as plain text through cat.
    const std::string reader = gzip_file(predefined_peaks) ? "bgzip -d -c -- " + source : "cat -- " + source;
    support::log::info("Sorting, compressing and indexing the predefined peaks " + predefined_peaks);
    // LC_ALL=C fixes byte-wise collation. -k1,1V orders contigs by version sort (chr2 before
    // chr10), then start and end sort numerically, and -s keeps the input order of rows that are
    // equal on all three keys. bgzip gets at least one thread even when threads is 0 or less.
    support::shell::shell_command_log_stderr(reader + " | LC_ALL=C sort -k1,1V -k2,2n -k3,3n -s | bgzip -@ " +
                                                 std::to_string(std::max<int64_t>(1, threads)) + " -c > " +
                                                 shell_quote(peaks.partial),
                                             ending_with_the_step());
    // tabix is the test of the layout: its failure is rethrown as std::invalid_argument naming the
    // user's file, with the tabix error nested inside.
    try {
        support::shell::shell_command_log_stderr(std::vector<std::string>{"tabix", "-f", "-p", "bed", peaks.partial},
                                                 ending_with_the_step());
    } catch (const std::exception& error) {
        std::throw_with_nested(std::invalid_argument("The predefined peaks " + predefined_peaks +
                                                     " cannot be indexed as BED (tabix refused them)"));
    }
    return peaks;
}

// Renames the data first, then its index; std::filesystem::rename throws on failure.
void publish_peaks(const PreparedPeaks& peaks) {
    std::filesystem::rename(peaks.partial, peaks.final_name);
    std::filesystem::rename(peaks.partial + ".tbi", peaks.final_name + ".tbi");
}

// The files the run level writes under final names (those of the fragment post-processing among them).
void record_run_outputs(const std::string& run_name, const std::string& idx_ext) {
    // Called only once the index extension is known, since the name of the merged BAM's index
    // depends on it.
    for (const std::string& suffix : std::vector<std::string>{
             "_ReadQualityMetrics.json", "_ATAC_UnifiedMetrics.json", ".sorted.bam", ".sorted.bam." + idx_ext,
             ".fragments.tsv", "_ATAC_Fragments.bed", "_ATAC_Transposase_Sites_Left.bed",
             "_ATAC_Transposase_Sites_Right.bed", "_ATAC_Fragment_Ends.bed", "_ATAC_Transposase_Sites.bed"})
        run_files::record(run_name + suffix);
    // For these three BED files the .gz and .gz.tbi names are recorded too.
    for (const char* bed : {"_ATAC_Fragments.bed", "_ATAC_Fragment_Ends.bed", "_ATAC_Transposase_Sites.bed"}) {
        run_files::record(run_name + bed + ".gz");
        run_files::record(run_name + bed + ".gz.tbi");
    }
    // These two are written in the working folder under fixed names, not under the run name.
    for (const char* file : {"genome_size.json", "genome_contig_lengths.json"}) run_files::record(file);
    run_files::record(run_name + "_ATAC_Peaks.bed.gz");
    run_files::record(run_name + "_ATAC_Peaks.bed.gz.tbi");
}

// Maps each contig name to its length, in the order of sizes.contig_sizes.
std::string contig_lengths_json(const GenomeSizes& sizes) {
    Dict lengths;
    for (const auto& [name, length] : sizes.contig_sizes) lengths.set(name, length);
    return support::json_dumps(lengths);
}

}  // namespace

// Reads one contig name per line. A final newline adds no empty name ("chrM" plus newline gives
// just chrM), but a blank line inside the text gives an empty entry, and an empty file gives an
// empty list. Each line's text is kept as is, including any carriage return.
std::vector<std::string> read_mito_contigs(const std::string& index) {
    const std::string path = (std::filesystem::path(index) / "mitochondrial_contigs.txt").string();
    const std::string text = support::read_text_file(path);
    std::vector<std::string> names;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        names.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

// Builds a case-insensitive, anchored pattern that matches every contig name except the listed
// ones. For example, {chrM, MT} gives (?i)^(?!(?:chrM|MT)$). The lookahead rejects a name only
// when a listed name spans all of it, so chrM_alt still matches. Bytes at or above 0x80 are copied
// without a backslash.
std::string nuclear_contigs_pattern(const std::vector<std::string>& mito_contigs) {
    std::vector<std::string> escaped;
    for (const std::string& name : mito_contigs) {
        std::string literal;
        for (char c : name) {
            // A backslash before any non-alphanumeric character makes it literal in PCRE2.
            if (!std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) literal += '\\';
            literal += c;
        }
        escaped.push_back(literal);
    }
    return "(?i)^(?!(?:" + join(escaped, "|") + ")$)";
}

// Sums LN: over the @SQ lines of non-mitochondrial contigs and keeps one length per contig in
// first-seen order. Fields are taken by position: the second tab field must be SN:name and the
// third LN:length, and 3 characters are cut from each. A name is skipped when it is listed as it
// stands or in lower case, so a list holding chrm skips both CHRM and chrM, while a list holding
// only chrM skips chrM but not CHRM.
GenomeSizes genome_sizes_from_header(const std::vector<std::string>& header_lines,
                                     const std::vector<std::string>& mito_contigs) {
    GenomeSizes sizes;
    for (const std::string& line : header_lines) {
        // Lines without SN: or LN: anywhere are passed over rather than treated as errors.
        if (!line.starts_with("@SQ") || line.find("SN:") == std::string::npos || line.find("LN:") == std::string::npos)
            continue;
        std::string name;
        int64_t length = 0;
        // A parse failure is logged, and the original exception is rethrown unchanged.
        try {
            const std::vector<std::string> fields = split_tabs(line);
            if (fields.size() < 3) throw std::out_of_range("Too few fields in the header line: " + line);
            name = fields[1].size() > 3 ? fields[1].substr(3) : "";
            length = header_length(fields[2].size() > 3 ? fields[2].substr(3) : "");
        } catch (const std::exception&) {
            support::log::error("Unable to extract contig and length information from SAM header");
            throw;
        }
        if (listed(mito_contigs, name) || listed(mito_contigs, lower(name))) continue;
        // A repeated contig name adds its length to genome_size again, while its contig entry is
        // overwritten with the last length.
        sizes.genome_size += length;
        auto found = std::find_if(sizes.contig_sizes.begin(), sizes.contig_sizes.end(),
                                  [&](const auto& entry) { return entry.first == name; });
        if (found == sizes.contig_sizes.end())
            sizes.contig_sizes.emplace_back(name, length);
        else
            found->second = length;
    }
    return sizes;
}

// Formats whole minutes and the remaining seconds: 125.5 s gives 2m5.50s, since floor(125.5 / 60)
// is 2 and fmod(125.5, 60) is 5.5. The step name is padded with spaces to width so the times line
// up.
std::string timing_row(const std::string& step, size_t width, double seconds) {
    char time[64];
    std::snprintf(time, sizeof(time), "%lldm%.2fs", static_cast<long long>(std::floor(seconds / 60)),
                  std::fmod(seconds, 60.0));
    std::string padded = step;
    if (padded.size() < width) padded.append(width - padded.size(), ' ');
    return "    " + padded + " " + time;
}

// One width, the longest step name across all keys, serves every row so all sections align. The
// key equal to run_name is printed as the run and every other key as a library, and a 46-dash rule
// goes above each Total row.
std::vector<std::string> timing_table(const ElapsedTimes& elapsed_times, const std::string& run_name) {
    size_t width = 0;
    for (const auto& [key, steps] : elapsed_times)
        for (const auto& [step, seconds] : steps) width = std::max(width, step.size());
    std::vector<std::string> messages = {"\n\n", "Wall-clock time for different steps:\n"};
    for (const auto& [key, steps] : elapsed_times) {
        messages.push_back(key == run_name ? run_name + ":" : "Library " + key + ":");
        for (const auto& [step, seconds] : steps) {
            if (step == "Total") messages.push_back(std::string(46, '-'));
            messages.push_back(timing_row(step, width, seconds));
        }
    }
    messages.push_back("\n\n");
    return messages;
}

// The order of steps matters. Names and predefined peaks are checked before any library runs, and
// library work finishes before merging. The merged BAM must exist before fragment generation and
// the header read, and the post-processing output ending in _ATAC_Fragment_Ends.bed.gz is what
// peak calling reads. With disable_alignment set, the function returns after the read quality
// metrics, so no BAM work happens and no timing table is logged.
void run_ATAC(const LibraryGrouping& library_level_grouping, Dict& args,
              const std::vector<std::string>& forgelet_extra_args) {
    const bool disable_alignment = args.at("disable_alignment").as_bool();
    const std::string run_name = args.at("run_name").as_text();
    const int64_t threads = args.at("threads").as_int();
    std::vector<std::string> mito_contigs_list;
    if (!disable_alignment) {
        if (args.at("index").is_none()) throw std::invalid_argument("ATAC alignment needs --index");
        // The contig list is also stored in args under mito_contigs for the steps that receive
        // args.
        mito_contigs_list = read_mito_contigs(args.at("index").as_text());
        args.set("mito_contigs", mito_contigs_list);
    }
    std::vector<std::string> library_names;
    // Every library name is checked before any preparation or library work starts.
    for (const auto& [library, records] : library_level_grouping) {
        fragmap::check_atac_name("library name", library);
        library_names.push_back(library);
    }
    std::optional<PreparedPeaks> predefined;
    // Prepared only when aligning; without alignment the predefined peaks are neither read nor
    // published here.
    if (!disable_alignment && !args.at("predefined_peaks").is_none())
        predefined = prepare_predefined_peaks(args.at("predefined_peaks").as_text(), run_name, threads);
    // Recorded before the libraries run; this file is written on both the aligned and the
    // unaligned path.
    run_files::record(run_name + "_ReadQualityMetrics.json");
    ElapsedTimes elapsed_times;
    // Each library's step times go to its own entry, keyed by library name.
    for (const auto& [library, records] : library_level_grouping)
        process_ATAC_library(records, args, forgelet_extra_args, steps_of(elapsed_times, library));

    double start = now();
    const Dict read_quality = concat_read_quality_metrics(library_names, run_name + "_ReadQualityMetrics.json", true);
    if (disable_alignment) return;
    const std::string unified_metrics = run_name + "_ATAC_UnifiedMetrics.json";
    create_unified_metrics_file(read_quality, concat_alignment_metrics(library_names), unified_metrics);
    set_step_time(steps_of(elapsed_times, run_name), "Merging Metric files", now() - start);

    const std::string merged_bam = run_name + ".sorted.bam";
    const std::string fragments = run_name + ".fragments.tsv";
    std::vector<std::string> library_sorted_bams;
    // Each library is expected to have left library.sort.bam; the first one decides the index
    // extension used for every BAM and index name below.
    for (const std::string& library : library_names) library_sorted_bams.push_back(library + ".sort.bam");
    if (library_sorted_bams.empty()) throw std::invalid_argument("An ATAC run needs at least one library");
    const std::string idx_ext = fragmap::choose_bam_idx_type(library_sorted_bams.front());
    record_run_outputs(run_name, idx_ext);
    // Two or more libraries are merged. A single one is only renamed, BAM and index, to the run's
    // names, and no merge time is recorded.
    if (library_sorted_bams.size() >= 2) {
        start = now();
        merge_library_bams(library_sorted_bams, merged_bam, idx_ext, threads);
        set_step_time(steps_of(elapsed_times, run_name), "Merging Bam files", now() - start);
    } else {
        std::filesystem::rename(library_sorted_bams.front(), merged_bam);
        std::filesystem::rename(library_sorted_bams.front() + "." + idx_ext, merged_bam + "." + idx_ext);
    }

    start = now();
    // The pattern passes every contig except the mitochondrial ones to fragment generation.
    const std::string pattern = nuclear_contigs_pattern(mito_contigs_list);
    cutsitemaker::generate_fragments_tsv(fragments, merged_bam, pattern, static_cast<int>(threads));
    set_step_time(steps_of(elapsed_times, run_name), "Fragments Generation", now() - start);
    start = now();
    cutsitemaker::post_process_fragments_tsv(fragments, run_name, static_cast<int>(threads));
    set_step_time(steps_of(elapsed_times, run_name), "Post-processing Fragments", now() - start);

    support::log::info("Calculating genome size...");
    // The merged BAM's header comes from samtools view -H, and its @SQ lines give the genome size
    // without the mitochondrial contigs.
    const GenomeSizes sizes =
        genome_sizes_from_header(support::shell::shell_command_log_stderr({"samtools", "view", "-H", "--", merged_bam},
                                                                          ending_with_the_step(true)),
                                 mito_contigs_list);
    // Zero means no usable @SQ line or only mitochondrial contigs, and the run stops here before
    // peak calling.
    if (sizes.genome_size == 0) throw std::runtime_error("Error in getting genome size correctly !");
    support::log::info("Writing genome size " + std::to_string(sizes.genome_size) + " to file...");
    // The size is written as a JSON string with its quotes, for example "123", not as a JSON
    // number.
    support::write_text_file("genome_size.json", "\"" + std::to_string(sizes.genome_size) + "\"");
    support::log::info("Writing genome contig lengths to file...");
    support::write_text_file("genome_contig_lengths.json", contig_lengths_json(sizes));

    if (args.at("split_atac_bam").as_bool()) {
        support::log::info("Splitting bam for downstream Bamgraft step");
        start = now();
        split_atac_bam(merged_bam, threads, run_name, unified_metrics);
        // The part names from split_bam_parts are recorded only after splitting has finished.
        for (const std::string& part : split_bam_parts(run_name)) run_files::record(part);
        set_step_time(steps_of(elapsed_times, run_name), "Bam Splitting", now() - start);
    }
    start = now();
    // Predefined peaks replace peak calling, and their prepared file is only renamed into place.
    // Otherwise peaks are called on the fragment ends BED, with the genome size passed as text.
    if (predefined)
        publish_peaks(*predefined);
    else
        summitscan::call_peaks(run_name, run_name + "_ATAC_Fragment_Ends.bed.gz", sizes.contig_sizes,
                               static_cast<int>(threads), std::to_string(sizes.genome_size));
    set_step_time(steps_of(elapsed_times, run_name), "Peak Calling", now() - start);

    // Total sums every key, libraries included, and is taken before Total itself is added, so it
    // is not counted twice.
    double total = 0.0;
    for (const auto& [key, steps] : elapsed_times)
        for (const auto& [step, seconds] : steps) total += seconds;
    set_step_time(steps_of(elapsed_times, run_name), "Total", total);
    for (const std::string& message : timing_table(elapsed_times, run_name)) support::log::info(message);
}

}  // namespace forgedriver
