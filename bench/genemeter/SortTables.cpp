// Sorts and compresses valid-read tables as a run does at its end, with the memory figure given in
// place of the machine's, so that sort_memory.py can measure what the sorts take together.
//
// Run: genemeter_sort_tables THREADS MEMORY_BYTES TABLE...

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "TableSorts.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s THREADS MEMORY_BYTES TABLE...\n", argv[0]);
        return 2;
    }
    const unsigned long threads = std::strtoul(argv[1], nullptr, 10);
    const uint64_t memory = std::strtoull(argv[2], nullptr, 10);
    const std::vector<std::string> tables(argv + 3, argv + argc);
    const TableSortPlan plan = planTableSorts(tables.size(), threads, memory);
    std::printf("plan: %lu at a time, %lu threads each, buffer %lu bytes each\n", plan.concurrentTables,
                plan.threadsPerTable, static_cast<unsigned long>(plan.bufferBytesPerTable));
    std::fflush(stdout);
    try {
        sortAndCompressTables(tables, threads, VALID_READ_KEYS, memory);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
