/*
 * Checks read files before they are handed on and describes each lane they form. find_lanes groups
 * paths into lanes by file name, using read_token and add_to_lane, and insists on an R1 and an R2
 * per lane. check_fastqs then opens every file of each lane through FastqSample and takes a sample
 * of the cell-label file. detect_layout matches that sample against the shared static set of
 * EditionMatcher objects to pick the bead edition and orientation. The lane records are written as
 * the read-pair list only once every lane has passed.
 */
#include "Readvetter.h"

#include <htslib/bgzf.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "BeadSettings.h"
#include "Constants.h"
#include "KSeq.h"
#include "Util.h"
#include "support/PyText.h"

namespace readvetter {

namespace {

using support::Dict;

const std::array<const char*, 4> READ_TOKENS = {"R1", "R2", "I1", "I2"};
// The order matters in detect_layout: on a tied count the matcher built first wins, so V1 beats
// Nova and Nova beats NovaV2.
const std::array<const char*, 3> EDITIONS = {"V1", "Nova", "NovaV2"};

struct LaneFiles {
    std::string key;
    // A std::map, so iterating a lane's files visits the tokens in the order I1, I2, R1, R2.
    std::map<std::string, std::string> files;  // read token -> path
};

// The read token of a file name and the lane key of the name (the name with the token blanked out).
std::pair<std::string, std::string> read_token(const std::string& path) {
    // Only the file name is searched, so a folder named like "x_R1_y" does not supply a token.
    const std::string name = std::filesystem::path(path).filename().string();
    size_t best = std::string::npos;
    std::string token;
    for (const char* candidate : READ_TOKENS)
        for (const char follower : {'_', '.'}) {
            const std::string pattern = std::string("_") + candidate + follower;
            const size_t at = name.rfind(pattern);
            // The rightmost token wins. For "S1_R1_L001_R2_001.fastq.gz", "_R1_" sits at 2 and
            // "_R2_" at 10, so the token is R2.
            if (at != std::string::npos && (best == std::string::npos || at > best)) {
                best = at;
                token = candidate;
            }
        }
    if (best == std::string::npos)
        throw std::invalid_argument("Cannot tell R1, R2, I1 or I2 from the file name " + path +
                                    " (expected _R1_ or _R1. and the like)");
    std::string key = name;
    // best + 1 skips the underscore and the token is two characters long, so "lib_R1_001.fq.gz",
    // "lib_R2_001.fq.gz" and "lib_I1_001.fq.gz" all share the key "lib_R?_001.fq.gz".
    key.replace(best + 1, 2, "R?");
    return {token, key};
}

class FastqSample {
public:
    explicit FastqSample(const std::string& path) : path_(path) {
        handle_ = bgzf_open(path.c_str(), "r");
        if (!handle_) throw std::invalid_argument("Cannot open the read file " + path);
        stream_ = std::make_unique<klibpp::KStream>(handle_, bgzf_read);
    }
    ~FastqSample() {
        // The stream pulls its bytes from handle_, so it is destroyed before the handle is closed.
        stream_.reset();
        if (handle_) bgzf_close(handle_);
    }
    FastqSample(const FastqSample&) = delete;
    FastqSample& operator=(const FastqSample&) = delete;

    // Up to `count` records; the file must start with a FASTQ record.
    std::vector<klibpp::KSeq> read(size_t count) {
        std::vector<klibpp::KSeq> records;
        klibpp::KSeq record;
        while (records.size() < count && (*stream_ >> record)) {
            // A record with bases but no qualities is a FASTA-style record and is refused.
            if (record.qual.empty() && !record.seq.empty()) throw std::invalid_argument("Not a FASTQ file: " + path_);
            records.push_back(record);
        }
        // A failure other than a clean end of input means a damaged or cut record.
        if (stream_->fail() && !stream_->endOfInput()) throw std::invalid_argument(stream_->failureMessage(path_));
        // A file that decodes to no records at all, such as a gzip of nothing, is refused here.
        if (records.empty()) throw std::invalid_argument("No FASTQ record in " + path_);
        return records;
    }

    // Reads to the end; the number of records.
    uint64_t count() {
        stream_->requireFastq();
        klibpp::KSeq record;
        while (*stream_ >> record) {
        }
        // Reaching the end cleanly is the only accepted way out of the loop; anything else is
        // reported with the stream's own message.
        if (!stream_->endOfInput()) throw std::invalid_argument(stream_->failureMessage(path_));
        return stream_->recordCount();
    }

private:
    std::string path_;
    BGZF* handle_ = nullptr;
    std::unique_ptr<klibpp::KStream> stream_;
};

void check_present(const std::string& path) {
    // The error_code overloads keep filesystem errors from throwing. A failed size query returns
    // the all-ones value, not 0, so it is not reported as empty.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) throw std::invalid_argument("Read file not found: " + path);
    if (std::filesystem::file_size(path, error) == 0) throw std::invalid_argument("Read file is empty: " + path);
}

void check_gzip(const std::string& path) {
    unsigned char magic[2] = {0, 0};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened reads 0 bytes and so fails the gzip check below.
    const size_t got = file ? std::fread(magic, 1, 2, file) : 0;
    if (file) std::fclose(file);
    if (got != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
        throw std::invalid_argument("ATAC read files must be gzip-compressed: " + path);
}

// The label lists and layout of one edition read in one orientation.
class EditionMatcher {
public:
    EditionMatcher(const std::string& edition, const std::string& orientation)
        : edition_(edition), orientation_(orientation), settings_(edition, orientation, false) {
        // The three cell-label lists are copied into hash sets so that each sampled read costs
        // three lookups.
        for (size_t part = 0; part < 3; ++part)
            labels_[part].insert(settings_._cell_key_lists[part].begin(), settings_._cell_key_lists[part].end());
    }

    bool matches(const std::string& read) const {
        // Each insert prefix is tried in turn. The label and linker ranges are offsets from the
        // end of that prefix, and the read matches if any one prefix lines up with known labels
        // and an allowed linker pair.
        for (const std::string& insert : settings_._inserts) {
            if (read.compare(0, insert.size(), insert) != 0) continue;
            const size_t base = insert.size();
            if (!labelsMatch(read, base)) continue;
            for (const auto& [linker1, linker2] : settings_._linker_combinations)
                if (segment(read, base, settings_._linker_ranges[0]) == linker1 &&
                    segment(read, base, settings_._linker_ranges[1]) == linker2)
                    return true;
        }
        return false;
    }
    const std::string& edition() const { return edition_; }
    const std::string& orientation() const { return orientation_; }

private:
    static std::string segment(const std::string& read, size_t base, const Range& range) {
        // A read too short for the range yields an empty segment instead of letting substr throw.
        if (base + range.end > read.size()) return {};
        return read.substr(base + range.start, range.end - range.start);
    }
    bool labelsMatch(const std::string& read, size_t base) const {
        for (size_t part = 0; part < 3; ++part)
            if (!labels_[part].count(segment(read, base, settings_._cell_label_ranges[part]))) return false;
        return true;
    }

    std::string edition_;
    std::string orientation_;
    BeadSettings settings_;
    std::array<std::unordered_set<std::string>, 3> labels_;
};

std::string reverse_complement(const std::string& read) {
    std::string out(read.rbegin(), read.rend());
    for (char& c : out) {
        switch (c) {
            case 'A':
                c = 'T';
                break;
            case 'C':
                c = 'G';
                break;
            case 'G':
                c = 'C';
                break;
            case 'T':
                c = 'A';
                break;
            default:
                // Anything other than upper-case A, C, G or T, including lower case, becomes N.
                // For example, "ACGN" becomes "NCGT".
                c = 'N';
        }
    }
    return out;
}

struct Layout {
    std::string edition;
    std::string orientation;
};

// The edition (and orientation) that most sampled reads match exactly, if at least half of them do.
Layout detect_layout(const std::vector<klibpp::KSeq>& sample, bool atac, const std::string& path) {
    // Built once on the first call: six matchers, the three editions Forward and then the three
    // Reverse.
    static const std::vector<EditionMatcher> matchers = [] {
        std::vector<EditionMatcher> all;
        for (const char* orientation : {"Forward", "Reverse"})
            for (const char* edition : EDITIONS) all.emplace_back(edition, orientation);
        return all;
    }();
    size_t best = 0, best_count = 0;
    std::vector<size_t> counts(matchers.size(), 0);
    for (size_t m = 0; m < matchers.size(); ++m) {
        const bool reverse = matchers[m].orientation() == "Reverse";
        // Reverse layouts are only tried for ATAC, so for other assays their counts stay 0.
        if (reverse && !atac) continue;
        for (const klibpp::KSeq& record : sample)
            counts[m] += matchers[m].matches(reverse ? reverse_complement(record.seq) : record.seq);
        // The comparison is strict, so on a tie the earlier matcher keeps the lead.
        if (counts[m] > best_count) {
            best = m;
            best_count = counts[m];
        }
    }
    // At least half must match: with 10000 reads, 5000 matches pass and 4999 fail.
    if (2 * best_count < sample.size()) {
        std::string shares;
        for (size_t m = 0; m < matchers.size(); ++m) {
            if (!atac && matchers[m].orientation() == "Reverse") continue;
            // The message lists the share of every layout that was tried, rounded to two decimals,
            // so the closest candidates can be seen.
            shares += (shares.empty() ? "" : ", ") + matchers[m].edition() +
                      (atac ? " " + matchers[m].orientation() : "") + " " +
                      support::repr_real(support::py_round(100.0 * counts[m] / sample.size(), 2)) + "%";
        }
        throw std::invalid_argument("Cannot tell the bead version of " + path + ": of " +
                                    std::to_string(sample.size()) + " reads, " + shares + " match");
    }
    // Outside ATAC the orientation is always reported as Forward.
    return {matchers[best].edition(), atac ? matchers[best].orientation() : "Forward"};
}

struct ReadFile {
    std::string path;
    std::string token;
};

// Adds the file to the lane of `key`, refusing a second file of one read token.
void add_to_lane(std::vector<LaneFiles>& lanes, const std::string& key, const ReadFile& file) {
    auto lane = std::find_if(lanes.begin(), lanes.end(), [&](const LaneFiles& l) { return l.key == key; });
    // Lanes keep the order in which their keys first appear.
    if (lane == lanes.end()) lane = lanes.insert(lanes.end(), LaneFiles{key, {}});
    // emplace refuses a second path under a token, and the message names both files.
    if (!lane->files.emplace(file.token, file.path).second)
        throw std::invalid_argument("Two " + file.token + " files for one lane: " + lane->files[file.token] + " and " +
                                    file.path);
}

// Files are paired by their names, wherever they lie (R1 and R2 may come from different folders). Only when one
// name is shared by the lanes of several folders (two R1 files of that name) does the folder tell them apart.
std::vector<LaneFiles> find_lanes(const std::vector<std::string>& reads) {
    std::vector<std::pair<std::string, std::vector<ReadFile>>> by_name;
    std::set<std::string> seen;
    for (const std::string& path : reads) {
        // Existence is checked first, so a missing file gets the not-found message rather than a
        // canonicalisation result.
        check_present(path);
        // Comparing canonical paths catches one file given twice under different spellings, such
        // as "a/../x_R1_001.fq.gz" and "x_R1_001.fq.gz".
        if (!seen.insert(std::filesystem::weakly_canonical(path).string()).second)
            throw std::invalid_argument("Read file given more than once: " + path);
        const auto [token, key] = read_token(path);
        auto group = std::find_if(by_name.begin(), by_name.end(), [&](const auto& g) { return g.first == key; });
        if (group == by_name.end()) group = by_name.insert(by_name.end(), {key, {}});
        group->second.push_back({path, token});
    }
    std::vector<LaneFiles> lanes;
    for (const auto& [key, files] : by_name) {
        std::set<std::string> tokens;
        for (const ReadFile& file : files) tokens.insert(file.token);
        // A name group is one lane when no token repeats in it. Two folders that each hold
        // lib_R1_001 and lib_R2_001 give four files but only two tokens, so each file is keyed by
        // its folder plus the name and each folder becomes its own lane.
        const bool one_lane = tokens.size() == files.size();
        for (const ReadFile& file : files)
            add_to_lane(lanes, one_lane ? key : (std::filesystem::path(file.path).parent_path() / key).string(), file);
    }
    for (const LaneFiles& lane : lanes)
        for (const char* needed : {"R1", "R2"})
            if (!lane.files.count(needed))
                throw std::invalid_argument("Read file without its " + std::string(needed) +
                                            " partner: " + lane.files.begin()->second);
    return lanes;
}

void write_read_pairs(const std::vector<Dict>& records) {
    support::List entries;
    for (size_t i = 0; i < records.size(); ++i) {
        char id[32];
        // Pair ids are 1-based and padded to six digits, so the third lane becomes "000003". Each
        // lane adds one R1 entry and one R2 entry.
        std::snprintf(id, sizeof(id), "%06zu", i + 1);
        for (const char* flag : {"R1", "R2"})
            entries.push_back(Dict{{"filename", records[i].at(flag)},
                                   {"readFlag", flag},
                                   {"readPairId", id},
                                   {"library", records[i].at("library")},
                                   {"beadVersion", records[i].at("beadVersion")}});
    }
    support::JsonDumpOptions options;
    options.indent = 4;
    // The at() calls need every record to hold R1, R2, library and beadVersion, which check_fastqs
    // sets on each one.
    support::json_dump_file(Dict{{"fastq_read_pairs", std::move(entries)}}, "fastq_read_pairs.json", options);
}

}  // namespace

std::pair<Dict, std::vector<Dict>> check_fastqs(const std::vector<std::string>& reads, const std::string& assay,
                                                int64_t threads, bool check_for_long_reads) {
    (void)threads;  // the samples are small: one thread reads them
    const bool atac = assay == "ATAC";
    std::vector<Dict> records;
    bool long_reads = false;
    std::vector<std::string> libraries;
    for (const LaneFiles& lane : find_lanes(reads)) {
        Dict record;
        const std::string& r1 = lane.files.at("R1");
        const std::string library = getLibraryName(r1);
        record.set("library", library);
        record.set("R1", r1);
        record.set("R2", lane.files.at("R2"));
        std::string label_file = r1;
        if (atac) {
            // When a lane has both index reads, I2 is preferred.
            const char* pair = lane.files.count("I2") ? "I2" : lane.files.count("I1") ? "I1" : nullptr;
            if (pair == nullptr) throw std::invalid_argument("ATAC lane without an index read file (I1 or I2): " + r1);
            record.set("IndexPair", pair);
            record.set(pair, lane.files.at(pair));
            // For ATAC the cell labels are read from the index file, otherwise from R1.
            label_file = lane.files.at(pair);
        }
        if (atac)
            for (const auto& [token, path] : lane.files) check_gzip(path);
        for (const auto& [token, path] : lane.files)
            if (path != label_file && !(check_for_long_reads && token == "R2")) FastqSample(path).read(1);
        const Layout layout = detect_layout(FastqSample(label_file).read(SAMPLE_READS), atac, label_file);
        record.set("beadVersion", layout.edition);
        record.set("indexReadOrientation", layout.orientation);
        if (check_for_long_reads)
            for (const klibpp::KSeq& r2 : FastqSample(lane.files.at("R2")).read(SAMPLE_READS))
                long_reads = long_reads || r2.seq.size() > LONG_READ_LENGTH;
        // Libraries are deduplicated but keep the order in which they were first seen.
        if (std::find(libraries.begin(), libraries.end(), library) == libraries.end()) libraries.push_back(library);
        records.push_back(std::move(record));
    }
    // Nothing is written until every lane has passed, so a throw from an earlier lane leaves no
    // read-pair list from this call.
    write_read_pairs(records);
    if (check_for_long_reads) support::json_dump_file(support::Value(long_reads), "use_star_long.json");
    Dict summary{
        {"assay", assay}, {"lanes", static_cast<int64_t>(records.size())}, {"libraries", support::Value(libraries)}};
    return {summary, records};
}

uint64_t count_fastq_records(const std::string& path) { return FastqSample(path).count(); }

std::string write_run_name_json(const std::string& run_name, const std::string& reads) {
    std::string name = run_name;
    if (name.empty()) {
        // reads is comma-separated and only its first entry names the library. A string without a
        // comma is used whole.
        const std::string first = reads.substr(0, reads.find(','));
        name = getLibraryName(first);
    }
    support::json_dump_file(Dict{{"run_name", name}}, "run_name.json");
    return name;
}

}  // namespace readvetter
