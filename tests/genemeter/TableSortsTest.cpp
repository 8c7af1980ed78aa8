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

TEST(TableSorts, PlanStaysWithinTheThreads) {
    struct Row {
        size_t tables;
        unsigned long threads, concurrent, perTable;
    };
    for (const Row& row : std::vector<Row>{
             {32, 8, 4, 2}, {32, 1, 1, 1}, {32, 3, 3, 1}, {1, 8, 1, 8}, {2, 16, 2, 8}, {0, 8, 1, 8}, {32, 0, 1, 1}}) {
        const TableSortPlan plan = planTableSorts(row.tables, row.threads);
        EXPECT_EQ(plan.concurrentTables, row.concurrent) << row.tables << " tables, " << row.threads << " threads";
        EXPECT_EQ(plan.threadsPerTable, row.perTable) << row.tables << " tables, " << row.threads << " threads";
    }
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
