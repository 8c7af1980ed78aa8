#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/Value.h"

// The per-cell table of an ATAC run, made from its fragments and its peaks: for every cell label,
// its fragments, the transposase sites of those fragments that lie in a peak, and their fraction
// of all its sites (FRiP). Every fragment has two sites, its first base and its last base.
namespace peaktally {

// Peaks by contig: sorted intervals [start, end), 0-based, overlapping and touching peaks merged.
class Peaks {
public:
    void add(const std::string& contig, std::int64_t start, std::int64_t end);
    // Sorts and merges; called once after the last add.
    void finish();
    bool contains(const std::string& contig, std::int64_t position) const;
    std::size_t size() const;  // merged intervals

private:
    std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> by_contig_;
};

// Reads a BED file (gzip, bgzip or plain): contig, start, end and any further columns; "track",
// "browser" and "#" lines are skipped. Refuses (std::invalid_argument naming the file and line) a
// row with fewer than three fields, a coordinate that is not a whole number, a negative start or
// an end that is not past the start.
Peaks read_peaks(const std::string& path);

struct CellCounts {
    std::string label;
    std::int64_t fragments = 0;       // fragment rows of the label (read pairs of one fragment count once)
    std::int64_t sites_in_peaks = 0;  // of its 2 * fragments transposase sites
};

// Counts the fragments file (gzip, bgzip or plain; contig, start, end, cell label, read pairs;
// 0-based, end exclusive) against the peaks: one entry per cell label, by label. Refuses
// (std::invalid_argument naming the file and line) a row with fewer than four fields, an empty
// label, coordinates that are not whole numbers, an end that is not past the start, and a row of
// a fragment and label given before (fragments are collapsed per contig, start, end and label, so
// the rows of one fragment differ in their label). A file sorted by contig and start is read once,
// checked keeping only the rows of one start. Any other order is read a second time keeping every
// row; when the file is not a regular one (a pipe, a FIFO, standard input), which gives its rows
// once, that order is refused instead.
std::vector<CellCounts> count_cells(const std::string& fragments_path, const Peaks& peaks);

struct Tally {
    std::size_t peaks = 0;  // merged peaks
    std::vector<CellCounts> cells;
};

// The run's table: reads the peaks and counts the fragments against them, each file once, so that
// either may be a pipe. Refuses first (std::invalid_argument naming the peaks file) peaks that are
// the fragments file, by name or as a copy, compressed or not: their first row is the fragments'
// first row, with a cell label (every site would lie in a peak; a BED or narrowPeak file of peaks
// never begins with a fragment row), and one stream named as both.
Tally tally_cells(const std::string& fragments_path, const std::string& peaks_path);

// FRiP of a label: sites in peaks over its 2 * fragments sites.
double fraction_in_peaks(const CellCounts& counts);

// "label,sites in peaks,FRiP,fragments" lines, no header, FRiP as the shortest text of its
// single-precision value; written under a temporary name and renamed when complete. Refuses a
// label holding a comma, a quote or a line break, and counts beyond the table's 32-bit range.
void write_cell_table(const std::vector<CellCounts>& cells, const std::string& path);

// The table's file name for a run.
std::string cell_table_name(const std::string& run_name);

support::Dict cli(int argc, char** argv);
int main(int argc, char** argv);

}  // namespace peaktally
