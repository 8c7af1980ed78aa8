/*
 * Checks the Readforge command line that forgelet_command builds from a run's option dictionary,
 * and how a thread count is split between bgzf and Readforge. It also checks how many records go
 * into each part, and the grouping of lanes by library in order of first appearance. The options
 * helper gives a baseline dictionary that each test changes with set before calling.
 */
#include <gtest/gtest.h>

#include "forgedriver/Forgedriver.h"

namespace {

using support::Dict;
using support::Value;
using Words = std::vector<std::string>;

// vdj_version and star_params start as null Values; a null leaves out their flags entirely, while
// an empty string does not (see the next test).
Dict options(const std::string& assay, int64_t threads, bool disable_alignment) {
    return Dict{{"run_name", "R"},
                {"pass3_seed", 115123145},
                {"assay", assay},
                {"threads", threads},
                {"disable_alignment", disable_alignment},
                {"index", "D"},
                {"vdj_version", Value()},
                {"star_params", Value()}};
}

TEST(ForgeletCommand, BuildsTheArgumentListOfEachRoad) {
    // With alignment enabled, the index option gets "/star_index" appended and no thread split is
    // added.
    EXPECT_EQ(forgedriver::forgelet_command(options("WTA", 24, false), {}),
              (Words{"Readforge", "--run-name", "R", "--seed", "115123145", "--assay", "WTA", "--pipeline",
                     "fastq_read_pairs.json", "--threads", "24", "--index", "D/star_index"}));
    // The extra arguments go right after --assay. With alignment disabled, the 24 threads are
    // split into 18 for reading and annotation and 6 for bgzf, and --disable-alignment is appended
    // in place of --index.
    EXPECT_EQ(forgedriver::forgelet_command(options("Targeted", 24, true), {"--x", "1"}),
              (Words{"Readforge", "--run-name", "R", "--seed", "115123145", "--assay", "Targeted", "--x", "1",
                     "--pipeline", "fastq_read_pairs.json", "--threads", "24", "--reader-annotation-threads", "18",
                     "--bgzf-threads", "6", "--disable-alignment"}));
    Dict atac = options("ATAC", 24, true);
    atac.set("vdj_version", "v1");
    atac.set("star_params", "--a 1");
    // For ATAC the command ends after the extra arguments: VDJ, STAR parameters, pipeline and
    // threads are all left out.
    EXPECT_EQ(forgedriver::forgelet_command(atac, {"--library", "L"}),
              (Words{"Readforge", "--run-name", "R", "--seed", "115123145", "--assay", "ATAC", "--library", "L"}));
}

TEST(ForgeletCommand, VdjStarTextAndSeed) {
    Dict args = options("WTA", 8, false);
    // An empty vdj_version still adds --is-vdj.
    args.set("vdj_version", "");
    args.set("star_params", "--alignIntronMax 500000 --outFilterScoreMinOverLread 0");
    // A seed given as a string passes through unchanged, leading zeros included.
    args.set("pass3_seed", "0042");
    const Words command = forgedriver::forgelet_command(args, {});
    EXPECT_EQ(Words(command.begin() + 3, command.begin() + 5), (Words{"--seed", "0042"}));
    EXPECT_EQ(Words(command.end() - 3, command.end()),
              (Words{"--is-vdj", "--star-params", "'--alignIntronMax 500000 --outFilterScoreMinOverLread 0'"}));
    args.set("star_params", "");
    EXPECT_EQ(forgedriver::forgelet_command(args, {}).back(), "''");
    args.set("index", Value());
    // With alignment enabled, a null index cannot be turned into a path and throws.
    EXPECT_THROW(forgedriver::forgelet_command(args, {}), std::invalid_argument);
}

TEST(ForgeletCommand, ThreadSplits) {
    struct Row {
        int64_t threads, bgzf, reader, atac;
    };
    // bgzf gets 2 threads up to 15 in total and 6 from 16 on. From 8 threads up, Readforge gets
    // the rest: 8-2=6, 16-6=10, 128-6=122. Below that, annotation-only keeps a floor of 2 (1, 3
    // and 4 threads) and ATAC falls to 1 for 1 and 3 threads.
    for (const Row& row : {Row{1, 2, 2, 1}, Row{3, 2, 2, 1}, Row{4, 2, 2, 2}, Row{8, 2, 6, 6}, Row{15, 2, 13, 13},
                           Row{16, 6, 10, 10}, Row{128, 6, 122, 122}}) {
        EXPECT_EQ(forgedriver::annotation_only_threads(row.threads).bgzf, row.bgzf) << row.threads;
        EXPECT_EQ(forgedriver::annotation_only_threads(row.threads).readforge, row.reader) << row.threads;
        EXPECT_EQ(forgedriver::atac_threads(row.threads).bgzf, row.bgzf) << row.threads;
        EXPECT_EQ(forgedriver::atac_threads(row.threads).readforge, row.atac) << row.threads;
    }
}

TEST(ForgeletCommand, SplitSizes) {
    for (const auto& [reads, per_part] :
         std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 1}, {12, 1}, {13, 2}, {100, 9}})
        EXPECT_EQ(forgedriver::records_per_part(reads), per_part) << reads;
}

TEST(ForgedriverGrouping, GroupsLanesByLibraryInOrderOfFirstAppearance) {
    // Library B's lane appears twice and both entries are kept, so B holds 2 lanes. A lane without
    // a "library" key throws out_of_range.
    const std::vector<Dict> lanes = {Dict{{"library", "B"}, {"R1", "1"}}, Dict{{"library", "A"}, {"R1", "2"}},
                                     Dict{{"library", "B"}, {"R1", "1"}}};
    const auto grouping = forgedriver::group_by_library(lanes);
    ASSERT_EQ(grouping.size(), 2u);
    EXPECT_EQ(grouping[0].first, "B");
    EXPECT_EQ(grouping[0].second.size(), 2u);
    EXPECT_EQ(grouping[1].first, "A");
    EXPECT_TRUE(forgedriver::group_by_library({}).empty());
    EXPECT_THROW(forgedriver::group_by_library({Dict{{"R1", "x"}}}), std::out_of_range);
}

}  // namespace
