#pragma once

#include <string>
#include <vector>

// Suffix of the temporary name under which a table is sorted.
inline constexpr const char* TABLE_SORTING_SUFFIX = ".sorting";

// Sorts text tables in place by the given keys (comma separated fields, byte order) and compresses
// each with pigz into its name + ".gz", several tables at once within `threads`, the largest first.
// A table is sorted into a temporary name and renamed, so it is either whole (sorted or not) or
// compressed whole. When one sort or compression fails, the running ones are stopped, none starts
// any more, their partial outputs are removed, and std::runtime_error is thrown.
void sortAndCompressTables(const std::vector<std::string>& fileNames, unsigned long threads,
                           const std::vector<std::string>& keys);

// Threads of one table's sort and compression when `tables` tables share `threads` threads, and
// the number of tables worked on at once.
struct TableSortPlan {
    unsigned long concurrentTables;
    unsigned long threadsPerTable;
};
TableSortPlan planTableSorts(size_t tables, unsigned long threads);
