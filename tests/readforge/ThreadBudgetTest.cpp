/*
 * Checks how setReadforgeThreads divides a thread budget among five stages: BGZF, reader,
 * annotation, alignment and compression. The split depends on the bead edition, VDJ or long-read
 * alignment, counts the user gives for some stages, compression, alignment and the number of read
 * pairs. Exact tables fix the automatic split, and sweeps check the bounds every split must keep.
 */
#include <gtest/gtest.h>

#include <array>

#include "ProcessFlags.h"
#include "ThreadBudget.h"

namespace {

using Split = std::array<unsigned long, 5>;  // BGZF, reader, annotation, alignment, compression

// The five outputs are written in Split's order. The bead defaults to Nova and the pair count to
// 1.
Split split(const ReadforgeConfiguration& config, const std::string& bead = "Nova", unsigned long pairs = 1) {
    Split s{};
    setReadforgeThreads(s[0], s[1], s[2], s[3], s[4], config, bead, pairs, gLogger);
    return s;
}

// A default configuration that differs only in its total thread count.
ReadforgeConfiguration budget(unsigned long threads) {
    ReadforgeConfiguration config;
    config.threads = threads;
    return config;
}

TEST(ThreadBudget, AutomaticSplitTable) {
    struct Row {
        unsigned long threads;
        Split nonVdj, vdj, v1;
    };
    // V1 gives STAR about twice the annotation's threads; budgets too small for a split still give
    // every stage one thread.
    const std::vector<Row> rows = {
        {1, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
        {2, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
        {8, {1, 1, 1, 4, 1}, {1, 1, 1, 4, 1}, {1, 1, 2, 3, 1}},
        {16, {1, 1, 5, 8, 1}, {1, 1, 5, 8, 1}, {1, 1, 4, 8, 2}},
        {32, {1, 1, 11, 17, 2}, {1, 1, 8, 19, 3}, {1, 1, 9, 17, 4}},
        {64, {1, 1, 20, 38, 4}, {1, 1, 14, 44, 4}, {1, 1, 19, 39, 4}},
        {128, {1, 1, 32, 86, 4}, {1, 1, 27, 95, 4}, {1, 1, 32, 63, 4}},
    };
    // Each row is checked four ways: Nova, V1, V1 with VDJ, and Nova with STAR long. The last two
    // share the vdj column, so VDJ and long reads override the edition difference. At 32 threads,
    // Nova gives 1+1+11+17+2 = 32.
    for (const Row& row : rows) {
        ReadforgeConfiguration config = budget(row.threads);
        EXPECT_EQ(split(config, "Nova"), row.nonVdj) << row.threads;
        EXPECT_EQ(split(config, "V1"), row.v1) << row.threads;
        config.isVDJ = true;
        EXPECT_EQ(split(config, "V1"), row.vdj) << row.threads;
        config.isVDJ = false;
        config.useSTARLong = true;
        EXPECT_EQ(split(config, "Nova"), row.vdj) << row.threads;
    }
}

TEST(ThreadBudget, GivenSides) {
    ReadforgeConfiguration config = budget(32);
    // Nine threads for reader plus annotation become 1 reader and 8 annotation. The remaining 23
    // minus one BGZF thread go 19 to alignment and 3 to compression.
    config.readerAnnotationThreads = 9;
    EXPECT_EQ(split(config), (Split{1, 1, 8, 19, 3}));

    config = budget(32);
    config.readerThreads = 2;
    config.annotationThreads = 10;
    // Two reader threads are granted with three pairs. With one pair the reader gets 1, and the
    // spare thread goes to compression (3 instead of 2).
    EXPECT_EQ(split(config, "Nova", 3), (Split{1, 2, 10, 17, 2}));
    EXPECT_EQ(split(config, "Nova", 1), (Split{1, 1, 10, 17, 3}));

    config = budget(32);
    // 20 threads for alignment plus compression split 17 and 3. Annotation takes what is left: 32
    // − 1 − 1 − 20 = 10.
    config.alignmentCompressionThreads = 20;
    EXPECT_EQ(split(config), (Split{1, 1, 10, 17, 3}));
    // With compression off, all 20 threads go to alignment.
    config.compressAlignment = false;
    EXPECT_EQ(split(config), (Split{1, 1, 10, 20, 0}));

    config = budget(32);
    config.alignmentThreads = 12;
    config.alignedCompressionThreads = 4;
    // When alignment and compression are both given, annotation gets the rest: 32 − 1 − 1 − 12 − 4
    // = 14.
    EXPECT_EQ(split(config), (Split{1, 1, 14, 12, 4}));

    config = budget(16);
    config.performAlignment = false;
    config.readerAnnotationThreads = 16;
    // With no alignment, both alignment and compression get 0.
    EXPECT_EQ(split(config), (Split{1, 1, 15, 0, 0}));
}

// Every thread of a split is busy (the reader included), so the five counts together never exceed
// the budget, for any edition, curve and compression setting.
TEST(ThreadBudget, NoSplitExceedsTheBudget) {
    // Variant 0 is plain, 1 is VDJ and 2 is STAR long. Every combination from 8 to 64 threads must
    // stay within the budget and give annotation and alignment at least one thread each.
    for (unsigned long threads = 8; threads <= 64; ++threads) {
        for (const std::string bead : {"V1", "Nova", "NovaV2"}) {
            for (const int variant : {0, 1, 2}) {
                for (const bool compress : {true, false}) {
                    ReadforgeConfiguration config = budget(threads);
                    config.isVDJ = variant == 1;
                    config.useSTARLong = variant == 2;
                    config.compressAlignment = compress;
                    const Split s = split(config, bead);
                    EXPECT_LE(s[0] + s[1] + s[2] + s[3] + s[4], threads)
                        << threads << " " << bead << " " << variant << " " << compress;
                    EXPECT_GE(s[2], 1u);
                    EXPECT_GE(s[3], 1u);
                }
            }
        }
    }
}

TEST(ThreadBudget, NoStageIsLeftWithoutThreads) {
    ReadforgeConfiguration config = budget(8);
    config.readerAnnotationThreads = 1;
    const Split single = split(config);
    EXPECT_EQ(single[2], 1u);

    config = budget(8);
    config.alignmentCompressionThreads = 6;  // leaves exactly the reader and BGZF threads
    const Split full = split(config);
    EXPECT_GE(full[1], 1u);
    EXPECT_GE(full[2], 1u);
    EXPECT_GE(full[3], 1u);

    config = budget(8);
    // BGZF takes the whole budget, yet annotation and alignment must still get a thread each.
    config.bgzfThreads = 8;  // nothing left for the automatic split
    const Split starved = split(config);
    EXPECT_GE(starved[2], 1u);
    EXPECT_GE(starved[3], 1u);
}

}  // namespace
