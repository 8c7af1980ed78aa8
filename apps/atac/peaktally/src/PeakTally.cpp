#include "peaktally/PeakTally.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "support/Files.h"
#include "support/GzipLines.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace peaktally {

namespace {

// The tab-separated fields of a line, as views into it.
void split_tabs(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return;
        start = tab + 1;
    }
}

std::string place(const support::LineReader& reader) {
    return reader.path() + ": line " + std::to_string(reader.line_number());
}

std::int64_t coordinate(std::string_view field, const support::LineReader& reader, const char* name) {
    std::int64_t value = 0;
    const char* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, value);
    if (field.empty() || ec != std::errc() || ptr != end)
        throw std::invalid_argument(place(reader) + ": " + name + " '" + std::string(field) +
                                    "' is not a whole number");
    if (value < 0) throw std::invalid_argument(place(reader) + ": " + name + " " + std::string(field) + " is negative");
    return value;
}

// Start and end of a row, checked: the end lies past the start.
std::pair<std::int64_t, std::int64_t> interval(const std::vector<std::string_view>& fields,
                                               const support::LineReader& reader) {
    const std::int64_t start = coordinate(fields[1], reader, "start");
    const std::int64_t end = coordinate(fields[2], reader, "end");
    if (end <= start)
        throw std::invalid_argument(place(reader) + ": end " + std::to_string(end) + " is not past start " +
                                    std::to_string(start));
    return {start, end};
}

bool is_comment(std::string_view line) {
    return line.empty() || line.front() == '#' || line.starts_with("track") || line.starts_with("browser");
}

// Finds a fragment row given twice. In a fragments file sorted by contig and start a repeat follows
// its first row within the rows of one contig and start, so only those rows are kept (looked through
// one by one while they are few); a file found out of that order is read again keeping every row.
class RepeatedRows {
public:
    explicit RepeatedRows(bool sorted) : sorted_(sorted) {}

    // False when the rows turn out not to be sorted (only while `sorted`).
    bool in_order(std::string_view contig, std::int64_t start) {
        if (!sorted_) return true;
        if (contig == contig_) {
            if (start < start_) return false;
        } else {
            if (!contig_.empty()) finished_contigs_.insert(contig_);
            if (finished_contigs_.contains(std::string(contig))) return false;
            contig_.assign(contig);
            start_ = -1;
        }
        if (start != start_) {
            start_ = start;
            group_size_ = 0;
            if (!first_lines_.empty()) first_lines_ = {};
        }
        return true;
    }

    // The line of an earlier row with the same fragment and label, or 0; remembers this one.
    std::size_t earlier(std::string_view contig, std::int64_t start, std::int64_t end, std::string_view label,
                        std::size_t line) {
        if (sorted_ && group_size_ < kFewRows) {
            for (std::size_t i = 0; i < group_size_; ++i)
                if (group_[i].end == end && group_[i].label == label) return group_[i].line;
            if (group_size_ == group_.size()) group_.emplace_back();
            GroupRow& row = group_[group_size_++];
            row.end = end;
            row.label.assign(label);
            row.line = line;
            if (group_size_ < kFewRows) return 0;
            for (const GroupRow& row : group_) remember(std::to_string(row.end) + "\t" + row.label, row.line);
            return 0;
        }
        key_.clear();
        if (!sorted_) key_.append(contig).append("\t").append(std::to_string(start)).append("\t");
        key_.append(std::to_string(end)).append("\t").append(label);
        return remember(key_, line);
    }

private:
    static constexpr std::size_t kFewRows = 32;
    struct GroupRow {
        std::int64_t end = 0;
        std::string label;
        std::size_t line = 0;
    };

    std::size_t remember(const std::string& key, std::size_t line) {
        const auto [entry, fresh] = first_lines_.try_emplace(key, line);
        return fresh ? 0 : entry->second;
    }

    bool sorted_;
    std::string contig_;
    std::int64_t start_ = -1;
    std::unordered_set<std::string> finished_contigs_;
    std::vector<GroupRow> group_;  // the first rows of the current start
    std::size_t group_size_ = 0;
    std::string key_;
    std::unordered_map<std::string, std::size_t> first_lines_;  // key -> line
};

// The rows of a file that are not comments, read once; the first can be looked at before the others are read.
class DataRows {
public:
    explicit DataRows(const std::string& path) : reader_(path) { held_ = has_first_ = read_row(first_); }

    // The first row, nullptr for a file without one.
    const std::string* first() const { return has_first_ ? &first_ : nullptr; }
    std::size_t first_line() const { return first_line_; }

    bool next(std::string& line) {
        if (held_) {
            held_ = false;
            line = first_;
            return true;
        }
        return read_row(line);
    }
    const support::LineReader& reader() const { return reader_; }

private:
    bool read_row(std::string& line) {
        while (reader_.next(line))
            if (!is_comment(line)) {
                if (first_line_ == 0) first_line_ = reader_.line_number();
                return true;
            }
        return false;
    }

    support::LineReader reader_;
    std::string first_;
    std::size_t first_line_ = 0;
    bool has_first_ = false;
    bool held_ = false;
};

// The counts of the fragments' rows, or nothing when `sorted` is assumed and the rows are not (the
// rows are then read up to the first row out of order).
std::optional<std::vector<CellCounts>> count_rows(DataRows& rows, const Peaks& peaks, bool sorted) {
    const support::LineReader& reader = rows.reader();
    RepeatedRows repeats(sorted);
    std::unordered_map<std::string, CellCounts> cells;
    std::string line, contig;
    std::vector<std::string_view> fields;
    while (rows.next(line)) {
        split_tabs(line, fields);
        if (fields.size() < 4)
            throw std::invalid_argument(
                place(reader) + ": a fragment needs contig, start, end and cell label separated by tabs, found " +
                std::to_string(fields.size()) + " field(s)");
        if (fields[3].empty()) throw std::invalid_argument(place(reader) + ": the cell label is empty");
        const auto [start, end] = interval(fields, reader);
        if (!repeats.in_order(fields[0], start)) return std::nullopt;
        if (const std::size_t first = repeats.earlier(fields[0], start, end, fields[3], reader.line_number()))
            throw std::invalid_argument(place(reader) + ": the fragment " + std::string(fields[0]) + ":" +
                                        std::to_string(start) + "-" + std::to_string(end) + " of cell label " +
                                        std::string(fields[3]) + " repeats line " + std::to_string(first) +
                                        "; a fragments file holds each fragment of a label once");
        contig.assign(fields[0]);
        auto [entry, fresh] = cells.try_emplace(std::string(fields[3]));
        if (fresh) entry->second.label = entry->first;
        entry->second.fragments += 1;
        entry->second.sites_in_peaks +=
            (peaks.contains(contig, start) ? 1 : 0) + (peaks.contains(contig, end - 1) ? 1 : 0);
    }
    std::vector<CellCounts> out;
    out.reserve(cells.size());
    for (auto& [label, counts] : cells) out.push_back(std::move(counts));
    std::sort(out.begin(), out.end(), [](const CellCounts& a, const CellCounts& b) { return a.label < b.label; });
    return out;
}

// Counts the fragments' rows in one reading while they are sorted. Rows out of order are read a
// second time from the start, keeping every row; a pipe cannot give its rows again, so it is refused.
std::vector<CellCounts> count_fragments(DataRows& rows, const Peaks& peaks) {
    if (auto counted = count_rows(rows, peaks, true)) return std::move(*counted);
    const std::string& path = rows.reader().path();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw std::invalid_argument(
            place(rows.reader()) + ": the fragments are not sorted by contig and start, and " + path +
            " is not a regular file (a pipe?), which cannot be read a second time to find a fragment given twice; "
            "sort them by contig and start (sort -k1,1 -k2,2n) or give them as a file");
    support::log::warning(path +
                          " is not sorted by contig and start: it is read again, keeping every row to find repeats");
    DataRows again(path);
    return std::move(*count_rows(again, peaks, false));
}

Peaks read_peak_rows(DataRows& rows) {
    const support::LineReader& reader = rows.reader();
    Peaks peaks;
    std::string line;
    std::vector<std::string_view> fields;
    while (rows.next(line)) {
        split_tabs(line, fields);
        if (fields.size() < 3)
            throw std::invalid_argument(place(reader) +
                                        ": a peak needs contig, start and end separated by tabs, found " +
                                        std::to_string(fields.size()) + " field(s)");
        if (fields[0].empty()) throw std::invalid_argument(place(reader) + ": the contig is empty");
        const auto [start, end] = interval(fields, reader);
        peaks.add(std::string(fields[0]), start, end);
    }
    peaks.finish();
    return peaks;
}

// Refuses peaks that are the fragments, by name or as a copy, compressed or not: their first row is the
// fragments' first row, with a cell label. A BED or narrowPeak file of peaks never begins with a fragment row.
void refuse_fragments_as_peaks(const DataRows& peaks, const DataRows& fragments) {
    const std::string* peak = peaks.first();
    if (!peak || std::count(peak->begin(), peak->end(), '\t') < 3) return;
    const std::string* fragment = fragments.first();
    if (fragment && *fragment == *peak)
        throw std::invalid_argument(peaks.reader().path() + ": line " + std::to_string(peaks.first_line()) +
                                    ": the peaks begin with the first fragment of " + fragments.reader().path() +
                                    " (line " + std::to_string(fragments.first_line()) +
                                    "): these are fragments, not peaks; give the run's peaks file");
}

// Refuses one stream (a pipe, a FIFO, standard input) named as both inputs: its rows would be shared
// between the two readings. One regular file named twice is refused by its first row.
void refuse_one_stream_as_both(const std::string& peaks_path, const std::string& fragments_path) {
    struct stat peaks_stat {};
    struct stat fragments_stat {};
    if (::stat(peaks_path.c_str(), &peaks_stat) != 0 || ::stat(fragments_path.c_str(), &fragments_stat) != 0) return;
    if (S_ISREG(peaks_stat.st_mode) || peaks_stat.st_dev != fragments_stat.st_dev ||
        peaks_stat.st_ino != fragments_stat.st_ino)
        return;
    throw std::invalid_argument(peaks_path + ": the peaks are the same stream as the fragments " + fragments_path +
                                ", which gives its rows once: give the peaks and the fragments as two inputs");
}

}  // namespace

void Peaks::add(const std::string& contig, std::int64_t start, std::int64_t end) {
    by_contig_[contig].emplace_back(start, end);
}

void Peaks::finish() {
    for (auto& [contig, intervals] : by_contig_) {
        std::sort(intervals.begin(), intervals.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        for (const auto& peak : intervals) {
            if (!merged.empty() && peak.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, peak.second);
            else
                merged.push_back(peak);
        }
        intervals = std::move(merged);
    }
}

bool Peaks::contains(const std::string& contig, std::int64_t position) const {
    const auto found = by_contig_.find(contig);
    if (found == by_contig_.end()) return false;
    const auto& intervals = found->second;
    // The last peak that starts at or before the position.
    auto after = std::upper_bound(intervals.begin(), intervals.end(), position,
                                  [](std::int64_t p, const auto& peak) { return p < peak.first; });
    return after != intervals.begin() && position < std::prev(after)->second;
}

std::size_t Peaks::size() const {
    std::size_t total = 0;
    for (const auto& [contig, intervals] : by_contig_) total += intervals.size();
    return total;
}

Peaks read_peaks(const std::string& path) {
    DataRows rows(path);
    return read_peak_rows(rows);
}

std::vector<CellCounts> count_cells(const std::string& fragments_path, const Peaks& peaks) {
    DataRows rows(fragments_path);
    return count_fragments(rows, peaks);
}

Tally tally_cells(const std::string& fragments_path, const std::string& peaks_path) {
    refuse_one_stream_as_both(peaks_path, fragments_path);
    DataRows peak_rows(peaks_path);
    DataRows fragment_rows(fragments_path);
    refuse_fragments_as_peaks(peak_rows, fragment_rows);
    Tally tally;
    const Peaks peaks = read_peak_rows(peak_rows);
    tally.peaks = peaks.size();
    tally.cells = count_fragments(fragment_rows, peaks);
    return tally;
}

double fraction_in_peaks(const CellCounts& counts) {
    return counts.fragments == 0 ? 0.0 : static_cast<double>(counts.sites_in_peaks) / (2.0 * counts.fragments);
}

void write_cell_table(const std::vector<CellCounts>& cells, const std::string& path) {
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    support::AtomicFile file(path);
    std::string text;
    for (const CellCounts& cell : cells) {
        if (cell.label.find_first_of(",\"\r\n") != std::string::npos)
            throw std::invalid_argument("cell label '" + cell.label + "' holds a comma, a quote or a line break");
        if (cell.fragments > limit || cell.sites_in_peaks > limit)
            throw std::invalid_argument("cell label '" + cell.label + "' has more fragments than the table can hold (" +
                                        std::to_string(cell.fragments) + ")");
        text += cell.label + "," + std::to_string(cell.sites_in_peaks) + "," +
                support::repr_float32(static_cast<float>(fraction_in_peaks(cell))) + "," +
                std::to_string(cell.fragments) + "\n";
        if (text.size() > (1u << 20)) {
            file.write(text);
            text.clear();
        }
    }
    file.write(text);
    file.commit();
}

std::string cell_table_name(const std::string& run_name) { return run_name + "_ATAC_Cell_Table.csv"; }

}  // namespace peaktally
