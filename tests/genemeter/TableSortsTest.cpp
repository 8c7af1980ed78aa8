#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "Interruption.h"
#include "TableSorts.h"
#include "TestSupport.h"
#include "Util.h"

namespace {

using testsupport::PathPrefix;
using testsupport::readFile;
using testsupport::writeFile;

// The external sort's arguments for VALID_READ_KEYS: the order the tables must keep.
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
std::string sortedAlone(const std::string& text, const std::string& scratch,
                        const std::vector<std::string>& keys = KEYS) {
    writeFile(scratch, text);
    sortTxtFile(scratch, scratch, 1, ",", "10M", keys);
    return readFile(scratch);
}

// Stand-ins for sort and pigz that fail: the tables are sorted and compressed without them.
class NoSortOrPigz {
public:
    NoSortOrPigz() {
        for (const char* program : {"sort", "pigz"}) {
            writeFile(_bin.file(program), "#!/bin/sh\necho 'not to be run' >&2\nexit 9\n");
            std::filesystem::permissions(_bin.file(program), std::filesystem::perms::owner_all);
        }
    }

private:
    testsupport::TempDir _bin;
    PathPrefix _path{_bin.path().string()};
};

// Lines that tell the field order apart from a plain line order: missing, empty and prefix fields,
// bytes above 0x7f and below '0' (NUL included), fields longer than 8 bytes that share their first 8,
// repeated lines, and fields equal up to the last-resort comparison.
std::string awkwardTable(size_t lines, unsigned seed) {
    const std::vector<std::string> values = {"",
                                             "A",
                                             "AB",
                                             "A\xc3\xa9",
                                             "\x01",
                                             "B",
                                             " A",
                                             "A ",
                                             "9",
                                             "10",
                                             "a",
                                             "A\tB",
                                             "ABCDEFGHI",
                                             "ABCDEFGH",
                                             std::string("A\0", 2),
                                             std::string("ABCDEFGH\0", 9)};
    std::mt19937 random(seed);
    std::string text;
    for (size_t i = 0; i < lines; ++i) {
        const size_t fields = 1 + random() % 6;
        for (size_t f = 0; f < fields; ++f) text += (f == 0 ? "" : ",") + values[random() % values.size()];
        text += "\n";
    }
    return text;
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
        const NoSortOrPigz inProcess;
        sortAndCompressTables(names, threads, VALID_READ_KEYS);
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
    sortAndCompressTables({"big.csv.0", "big.csv.1"}, 4, VALID_READ_KEYS, 4 << 20);
    EXPECT_EQ(testsupport::gunzip("big.csv.0.gz"), expected);
    EXPECT_EQ(testsupport::gunzip("big.csv.1.gz"), expected);
    EXPECT_FALSE(std::filesystem::exists(std::string("big.csv.0") + TABLE_SORTING_SUFFIX));
}

// Both key sets give the order of the external sort with LC_ALL=C, without it running, for awkward
// lines, a last line without line feed, an empty table, lines longer than the memory, and tables in
// memory or spilled in runs.
TEST(TableSorts, OrderIsTheExternalSortsByteOrder) {
    const std::vector<std::pair<TableKeys, std::vector<std::string>>> keySets = {
        {VALID_READ_KEYS, KEYS}, {SAMPLE_TAG_KEYS, {"-k", "3,3", "-k", "1,1"}}};
    struct Case {
        std::string text;
        uint64_t memory;  // 0: the machine's
    };
    const std::string large = awkwardTable(80000, 5);
    const std::vector<Case> cases = {
        {awkwardTable(3000, 1), 0},
        {"b,2\na,1", 0},
        {"", 0},
        {"\n\n,\n", 0},
        {large, 0},
        {large, 2 << 20},
        {large.substr(0, large.size() - 1), 2 << 20},
        // lines longer than the memory of the sort
        {"b," + std::string(3 << 20, 'x') + "\na,1\n" + std::string(2 << 20, 'y'), 1 << 20}};
    for (const auto& [keys, sortKeys] : keySets) {
        for (const Case& c : cases) {
            testsupport::WorkingDir work;
            const std::string expected = sortedAlone(c.text, "scratch.csv", sortKeys);
            writeFile("t.csv", c.text);
            {
                const NoSortOrPigz inProcess;
                sortAndCompressTables({"t.csv"}, 3, keys, c.memory == 0 ? availableMemory() : c.memory);
            }
            EXPECT_TRUE(testsupport::gunzip("t.csv.gz") == expected)
                << keys.size() << " keys, " << c.text.size() << " bytes, memory " << c.memory;
            EXPECT_FALSE(std::filesystem::exists("t.csv"));
            EXPECT_FALSE(std::filesystem::exists(std::string("t.csv") + TABLE_SORTING_SUFFIX));
        }
    }
    EXPECT_TRUE(tableLineBefore("A,x,G", "B,a,G", VALID_READ_KEYS));   // gene equal: cell index decides
    EXPECT_TRUE(tableLineBefore("Z,x,G", "A,a,GA", VALID_READ_KEYS));  // a gene that begins another first
    EXPECT_TRUE(tableLineBefore("A,a,", "A,x", SAMPLE_TAG_KEYS));      // keys equal: the whole line decides
    EXPECT_FALSE(tableLineBefore("A,x", "A,a,", SAMPLE_TAG_KEYS));
    EXPECT_FALSE(tableLineBefore("A,a,G,1", "A,a,G,1", VALID_READ_KEYS));  // equal lines
}

// A table that fails (here its compressed file cannot be made) stops the tables being sorted at the
// same time, starts no other, and leaves every other table either whole or compressed whole.
TEST(TableSorts, OneFailingSortStopsTheOthersAndLeavesNoHalfWrittenTable) {
    testsupport::WorkingDir work;
    const std::vector<std::pair<std::string, size_t>> tables = {
        {"bad.csv", 400000}, {"slow.csv.1", 300000}, {"slow.csv.2", 200000}, {"late.csv.1", 10}, {"late.csv.2", 5}};
    std::filesystem::create_directory("bad.csv.gz");
    std::vector<std::string> names;
    std::map<std::string, std::string> texts;
    for (const auto& [name, lines] : tables) {
        names.push_back(name);
        texts[name] = randomTable(lines, static_cast<unsigned>(lines));
        writeFile(name, texts[name]);
    }
    try {
        sortAndCompressTables(names, 2, VALID_READ_KEYS);
        ADD_FAILURE() << "no failure reported";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("bad.csv.gz"), std::string::npos) << error.what();
    }
    for (const std::string& name : names) {
        EXPECT_EQ(readFile(name), texts[name]) << name;
        EXPECT_FALSE(std::filesystem::exists(name + TABLE_SORTING_SUFFIX)) << name;
        if (name != "bad.csv") {
            EXPECT_FALSE(std::filesystem::exists(name + ".gz")) << name;
        }
    }
}

// The compressed table and the spill file are made only while no stop signal is being handled: the
// handler removes the run's partial files before the process dies, and a table begun meanwhile
// would leave its file behind. Here a stand-in for the handler holds the clean-up while a table
// is sorted with a memory far smaller than itself.
TEST(TableSorts, NoFileIsMadeWhileAStopIsBeingHandled) {
    testsupport::WorkingDir work;
    const std::string text = randomTable(100000, 11);
    const std::string expected = sortedAlone(text, "scratch.csv");
    writeFile("t.csv", text);
    std::promise<void> holding, release;
    std::future<void> released = release.get_future();
    std::thread handler([&]() {
        interruption::createRegistered([&]() {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();
    std::thread sort([]() { sortAndCompressTables({"t.csv"}, 2, VALID_READ_KEYS, 2 << 20); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool made =
        std::filesystem::exists("t.csv.gz") || std::filesystem::exists(std::string("t.csv") + TABLE_SORTING_SUFFIX);
    release.set_value();
    handler.join();
    sort.join();
    EXPECT_FALSE(made) << "a file of the table was made while a stop was being handled";
    EXPECT_EQ(testsupport::gunzip("t.csv.gz"), expected);
}

}  // namespace
