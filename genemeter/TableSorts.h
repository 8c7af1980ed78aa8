#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Name of the scratch file beside a table into which its sorted runs are spilled when the table
// does not fit its share of the memory.
inline constexpr const char* TABLE_SORTING_SUFFIX = ".sorting";

// The most memory that the table sorts running at once take together, whatever the machine has.
inline constexpr uint64_t TABLE_SORT_MEMORY_LIMIT = uint64_t{20} << 30;

// The memory the machine has free for the run now, in bytes (what /proc/meminfo calls available);
// 0 when it cannot be told.
uint64_t availableMemory();

// The order of a table's lines: the comma-separated fields named here (numbered from 1, at most
// four) are compared in turn, each whole and byte by byte (a missing field is empty, and a field
// that is the beginning of another sorts first); lines equal in all of them are ordered by their
// whole text byte by byte. This is the order `LC_ALL=C sort -t, -kA,A -kB,B ...` gives.
using TableKeys = std::vector<unsigned>;
// Valid-read tables: by gene, cell index, UMI, then tag UMI.
inline const TableKeys VALID_READ_KEYS = {3, 1, 2, 4};
// The sample-tag valid-read table: by gene, then cell index.
inline const TableKeys SAMPLE_TAG_KEYS = {3, 1};

// Whether line `a` comes before line `b` in the order of `keys` (neither holds its line feed).
bool tableLineBefore(std::string_view a, std::string_view b, const TableKeys& keys);

// Sorts text tables by `keys` and compresses each into its name + ".gz" (gzip, read whole by any
// gzip reader), removing the plain table; several tables at once within `threads` and within one
// memory budget taken from `memoryBytes` (see planTableSorts), the largest first. Each line of the
// output ends with a line feed (one is added to a last line without). A table larger than its share
// of the memory is sorted in runs spilled into its name + TABLE_SORTING_SUFFIX, which are merged.
// When one table fails, the others stop before their next step, their partial outputs and spills
// are removed (a table is left either whole and unsorted or compressed whole), and
// std::runtime_error names the file and the cause.
void sortAndCompressTables(const std::vector<std::string>& fileNames, unsigned long threads, const TableKeys& keys,
                           uint64_t memoryBytes = availableMemory());

// Threads of one table's sort when `tables` tables share `threads` threads, the number of tables
// worked on at once, and the sort memory of each (the table's text and its line index): the sorts
// running at once share half of `memoryBytes` (the rest is left to the run, the compressions and
// the file cache), never more than TABLE_SORT_MEMORY_LIMIT together; unknown memory (0) gives them
// that limit. The compression of all tables shares `threads` threads.
struct TableSortPlan {
    unsigned long concurrentTables;
    unsigned long threadsPerTable;
    uint64_t bufferBytesPerTable;
};
TableSortPlan planTableSorts(size_t tables, unsigned long threads, uint64_t memoryBytes);
