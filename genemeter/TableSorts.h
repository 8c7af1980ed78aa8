#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Suffix of the temporary name under which a table is sorted.
inline constexpr const char* TABLE_SORTING_SUFFIX = ".sorting";

// The most memory that the table sorts running at once take together, whatever the machine has.
inline constexpr uint64_t TABLE_SORT_MEMORY_LIMIT = uint64_t{20} << 30;

// The memory the machine has free for the run now, in bytes (what /proc/meminfo calls available);
// 0 when it cannot be told.
uint64_t availableMemory();

// Sorts text tables in place by the given keys (comma separated fields, byte order) and compresses
// each with pigz into its name + ".gz", several tables at once within `threads` and within one
// memory budget taken from `memoryBytes` (see planTableSorts), the largest first.
// A table is sorted into a temporary name and renamed, so it is either whole (sorted or not) or
// compressed whole. When one sort or compression fails, the running ones are stopped, none starts
// any more, their partial outputs are removed, and std::runtime_error is thrown.
void sortAndCompressTables(const std::vector<std::string>& fileNames, unsigned long threads,
                           const std::vector<std::string>& keys, uint64_t memoryBytes = availableMemory());

// Threads of one table's sort and compression when `tables` tables share `threads` threads, the
// number of tables worked on at once, and the sort buffer of each: the sorts running at once share
// half of `memoryBytes` (the rest is left to the run, the compressions and the file cache), never
// more than TABLE_SORT_MEMORY_LIMIT together; unknown memory (0) gives them that limit.
struct TableSortPlan {
    unsigned long concurrentTables;
    unsigned long threadsPerTable;
    uint64_t bufferBytesPerTable;
};
TableSortPlan planTableSorts(size_t tables, unsigned long threads, uint64_t memoryBytes);
