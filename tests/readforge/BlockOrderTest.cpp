#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BlockOrder.h"
#include "TestFiles.h"

namespace {

std::string fastqRecord(const std::string& name, const std::string& sequence) {
    return "@" + name + "\n" + sequence + "\n+\n" + std::string(sequence.size(), 'I') + "\n";
}

// A later pass's blocks of one to three pairs, in a shuffled order, and all of their records sorted (R2 text, then
// R1 text) as the writer must put them out.
struct LateInput {
    std::vector<RecordBlock> blocks;
    std::vector<std::pair<std::string, std::string>> sorted;  // R2 record, R1 record
};

LateInput lateInput(size_t pairs, bool pairedEnd) {
    std::mt19937 random(7);
    const char bases[] = "ACGT";
    LateInput input;
    RecordBlock block;
    for (size_t i = 0; i < pairs; ++i) {
        std::string sequence;
        for (int base = 0; base < 12; ++base) sequence += bases[random() % 4];
        const std::string name = "pair" + std::to_string(random() % 50);  // repeated names: R1 breaks the ties
        const std::string r2 = fastqRecord(name, sequence.substr(0, 4 + random() % 8));
        const std::string r1 = pairedEnd ? fastqRecord(name, sequence) : "";
        block.texts.second += r2;
        block.texts.first += r1;
        input.sorted.emplace_back(r2, r1);
        if (random() % 3 == 0 || i + 1 == pairs) {
            block.position = std::nullopt;
            input.blocks.push_back(std::move(block));
            block = RecordBlock();
        }
    }
    std::shuffle(input.blocks.begin(), input.blocks.end(), random);
    std::sort(input.sorted.begin(), input.sorted.end());
    return input;
}

// The records of the later passes wait for the end of the input. Beyond the memory given to them they are set aside
// in sorted runs (unnamed files, nothing left in the folder) and merged: the same order whatever the memory, and never
// more than that memory held.
TEST(BlockOrderTest, LateRecordsBeyondTheMemoryBoundAreSetAsideAndComeBackSorted) {
    struct Case {
        const char* name;
        size_t memoryBytes;
        bool pairedEnd;
    };
    const Case cases[] = {
        {"all in memory", BlockOrder::DEFAULT_LATE_MEMORY_BYTES, true},
        {"every block set aside", 1, true},
        {"runs of a few blocks", 700, true},
        {"runs of a few blocks, R2 only", 700, false},
    };
    const LateInput input = lateInput(2000, true);
    const LateInput r2Only = lateInput(2000, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFolder folder("block_order");
        const LateInput& late = c.pairedEnd ? input : r2Only;
        BlockOrder order(1, folder.path.string(), c.memoryBytes);
        std::vector<RecordPair> ready;
        order.add(RecordBlock{{"", fastqRecord("first", "ACGT")}, ChunkPosition{0, 0, true}}, ready);
        for (const RecordBlock& block : late.blocks) {
            order.add(RecordBlock(block), ready);
            ASSERT_LE(order.lateBytesInMemory(), c.memoryBytes);
        }
        EXPECT_TRUE(std::filesystem::is_empty(folder.path));
        ASSERT_EQ(ready.size(), 1U);
        EXPECT_TRUE(order.inputComplete());

        RecordPair expected;
        for (const auto& [r2, r1] : late.sorted) {
            expected.second += r2;
            expected.first += r1;
        }
        RecordPair written;
        RecordPair piece;
        while (order.takeLateSorted(piece)) {
            written.second += piece.second;
            written.first += piece.first;
        }
        EXPECT_TRUE(piece.second.empty());
        EXPECT_FALSE(order.takeLateSorted(piece));
        EXPECT_EQ(written.second, expected.second);
        EXPECT_EQ(written.first, expected.first);
    }
}

// Below the memory bound the records are handed out in pieces of about the size asked for, and each record leaves
// memory as it goes into a piece: what the order still holds and what it has handed out add up to what it was given,
// so the late records never take more than their own size and one piece.
TEST(BlockOrderTest, LateRecordsInMemoryLeaveItAsTheyAreHandedOutInPieces) {
    const LateInput late = lateInput(2000, true);
    const size_t pieceBytes = 1000;
    const ScratchFolder folder("block_order");
    BlockOrder order(0, folder.path.string(), BlockOrder::DEFAULT_LATE_MEMORY_BYTES, pieceBytes);
    std::vector<RecordPair> ready;
    size_t given = 0;
    for (const RecordBlock& block : late.blocks) {
        given += block.texts.first.size() + block.texts.second.size();
        order.add(RecordBlock(block), ready);
    }
    ASSERT_EQ(order.lateBytesInMemory(), given);
    size_t longestRecord = 0;
    RecordPair expected;
    for (const auto& [r2, r1] : late.sorted) {
        longestRecord = std::max(longestRecord, r2.size() + r1.size());
        expected.second += r2;
        expected.first += r1;
    }

    RecordPair written;
    RecordPair piece;
    size_t handedOut = 0;
    size_t pieces = 0;
    while (order.takeLateSorted(piece)) {
        const size_t size = piece.first.size() + piece.second.size();
        EXPECT_LT(size, pieceBytes + longestRecord);
        handedOut += size;
        EXPECT_EQ(order.lateBytesInMemory() + handedOut, given);
        written.second += piece.second;
        written.first += piece.first;
        ++pieces;
    }
    EXPECT_EQ(order.lateBytesInMemory(), 0U);
    EXPECT_GE(pieces, given / (pieceBytes + longestRecord));
    EXPECT_EQ(written.second, expected.second);
    EXPECT_EQ(written.first, expected.first);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

// A library without later records gives none, and a folder where they cannot be set aside is named.
TEST(BlockOrderTest, NoLateRecordsAndAnUnusableSpillFolder) {
    BlockOrder empty(0);
    RecordPair piece;
    EXPECT_TRUE(empty.inputComplete());
    EXPECT_FALSE(empty.takeLateSorted(piece));

    const std::string missing = "/nonexistent/late_records_folder";
    BlockOrder order(1, missing, 1);
    std::vector<RecordPair> ready;
    try {
        order.add(RecordBlock{{"", fastqRecord("late", "ACGT")}, std::nullopt}, ready);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
    }
}

}  // namespace
