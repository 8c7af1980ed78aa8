#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "TableSorts.h"
#include "TestSupport.h"
#include "Util.h"

namespace {

using testsupport::PathPrefix;
using testsupport::readFile;
using testsupport::writeFile;

const std::vector<std::string> KEYS = {"--key", "3,3", "--key", "1,1", "--key", "2,2", "--key", "4,4"};

std::string randomTable(size_t lines, unsigned seed) {
    std::mt19937 random(seed);
    std::string text;
    for (size_t i = 0; i < lines; ++i) {
        text += std::to_string(random() % 50) + ",AC" + std::to_string(random() % 7) + ",Gene" +
                std::to_string(random() % 9) + "," + std::to_string(random() % 3) + "\n";
    }
    return text;
}

// The table as one plain sort of the same keys leaves it.
std::string sortedAlone(const std::string& text, const std::string& scratch) {
    writeFile(scratch, text);
    sortTxtFile(scratch, scratch, 1, ",", "10M", KEYS);
    return readFile(scratch);
}

TEST(TableSorts, ConcurrentSortsGiveEachTableItsOwnSortedText) {
    const std::vector<size_t> sizes = {0, 1, 5000, 300, 20000, 40};
    for (unsigned long threads : {1UL, 3UL, 8UL}) {
        testsupport::WorkingDir work;
        std::vector<std::string> names;
        std::vector<std::string> expected;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string text = randomTable(sizes[i], static_cast<unsigned>(i + 1));
            names.push_back("part.csv." + std::to_string(i));
            expected.push_back(sortedAlone(text, "scratch.csv"));
            writeFile(names.back(), text);
        }
        sortAndCompressTables(names, threads, KEYS);
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(testsupport::gunzip(names[i] + ".gz"), expected[i]) << names[i] << " threads " << threads;
            EXPECT_FALSE(std::filesystem::exists(names[i])) << names[i];
            EXPECT_FALSE(std::filesystem::exists(names[i] + TABLE_SORTING_SUFFIX)) << names[i];
        }
    }
}

TEST(TableSorts, PlanStaysWithinTheThreadsAndTheMemory) {
    constexpr uint64_t MiB = uint64_t{1} << 20;
    constexpr uint64_t GiB = uint64_t{1} << 30;
    struct Row {
        size_t tables;
        unsigned long threads;
        uint64_t memory;
        unsigned long concurrent, perTable;
        uint64_t buffer;
    };
    for (const Row& row : std::vector<Row>{{32, 8, 32 * GiB, 4, 2, 4 * GiB},
                                           {32, 1, 32 * GiB, 1, 1, 16 * GiB},
                                           {32, 3, 32 * GiB, 3, 1, 16 * GiB / 3},
                                           {1, 8, 32 * GiB, 1, 8, 16 * GiB},
                                           {2, 16, 32 * GiB, 2, 8, 8 * GiB},
                                           {0, 8, 32 * GiB, 1, 8, 16 * GiB},
                                           {32, 0, 32 * GiB, 1, 1, 16 * GiB},
                                           // never more than 20G together, however much the machine has
                                           {32, 8, 256 * GiB, 4, 2, 5 * GiB},
                                           {32, 64, 256 * GiB, 32, 2, 20 * GiB / 32},
                                           {1, 8, 256 * GiB, 1, 8, 20 * GiB},
                                           // a small machine, and one whose memory cannot be told
                                           {32, 8, 2 * GiB, 4, 2, 256 * MiB},
                                           {32, 8, 0, 4, 2, 5 * GiB},
                                           {32, 16, MiB, 8, 2, MiB}}) {
        const TableSortPlan plan = planTableSorts(row.tables, row.threads, row.memory);
        const std::string where = std::to_string(row.tables) + " tables, " + std::to_string(row.threads) +
                                  " threads, " + std::to_string(row.memory) + " bytes";
        EXPECT_EQ(plan.concurrentTables, row.concurrent) << where;
        EXPECT_EQ(plan.threadsPerTable, row.perTable) << where;
        EXPECT_EQ(plan.bufferBytesPerTable, row.buffer) << where;
        EXPECT_LE(plan.concurrentTables * plan.bufferBytesPerTable, std::max(TABLE_SORT_MEMORY_LIMIT, 16 * MiB))
            << where;
    }
}

// The sorts are given their share of the budget: a table sorted with a buffer far smaller than
// itself (so that sort merges runs from its temporary files) comes out as a lone sort leaves it.
TEST(TableSorts, TablesLargerThanTheirBufferAreSortedWhole) {
    testsupport::WorkingDir work;
    const std::string text = randomTable(200000, 7);
    const std::string expected = sortedAlone(text, "scratch.csv");
    writeFile("big.csv.0", text);
    writeFile("big.csv.1", text);
    sortAndCompressTables({"big.csv.0", "big.csv.1"}, 4, KEYS, 4 << 20);
    EXPECT_EQ(testsupport::gunzip("big.csv.0.gz"), expected);
    EXPECT_EQ(testsupport::gunzip("big.csv.1.gz"), expected);
}

// A sort that fails for one table stops the sorts still running (here ones that would take a
// minute), starts no other, and leaves every table either whole or compressed whole.
TEST(TableSorts, OneFailingSortStopsTheOthersAndLeavesNoHalfWrittenTable) {
    testsupport::WorkingDir work;
    std::filesystem::create_directory("bin");
    writeFile(
        "bin/sort",
        "#!/bin/sh\n"
        "for last; do :; done\n"
        "case \"$last\" in *bad*) echo 'sort: cannot read' >&2; sleep 0.5; exit 2;; *slow*) exec sleep 60;; esac\n"
        "exec /usr/bin/sort \"$@\"\n");
    std::filesystem::permissions("bin/sort", std::filesystem::perms::owner_all);
    const std::vector<std::pair<std::string, size_t>> tables = {
        {"slow.csv.1", 3000}, {"slow.csv.2", 2000}, {"bad.csv", 1000}, {"late.csv.1", 10}, {"late.csv.2", 5}};
    std::vector<std::string> names;
    std::map<std::string, std::string> texts;
    for (const auto& [name, lines] : tables) {
        names.push_back(name);
        texts[name] = randomTable(lines, static_cast<unsigned>(lines));
        writeFile(name, texts[name]);
    }
    const auto start = std::chrono::steady_clock::now();
    {
        PathPrefix path((std::filesystem::current_path() / "bin").string());
        // Three at once: the two slow sorts and the failing one; the late tables never start.
        EXPECT_THROW(sortAndCompressTables(names, 6, KEYS), std::runtime_error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (const std::string& name : names) {
        EXPECT_EQ(readFile(name), texts[name]) << name;
        EXPECT_FALSE(std::filesystem::exists(name + TABLE_SORTING_SUFFIX)) << name;
        EXPECT_FALSE(std::filesystem::exists(name + ".gz")) << name;
    }
}

}  // namespace
