/*
 * Unit tests for Genemeter's helpers: the counting gates and how their sizes follow the thread
 * count, the shared termination state, command-line parsing, read-name parsing, gene-label
 * refinement, BAM record accessors, FASTA header collection and valid-reads part indexes. Most
 * tests are tables of input and expected output, so one failing row is reported with its input.
 * The global TERMINATE_STATE is reset before each read-name case because a failure leaves it
 * raised. SAM text lines are turned into records by SamRecords against the one-contig HEADER.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

#include "BamRecords.h"
#include "CommandLine.h"
#include "FastaHeaders.h"
#include "GenemeterState.h"
#include "LabelRefinement.h"
#include "ReadAnnotationFiles.h"
#include "ReadName.h"
#include "TestSupport.h"

namespace {

using testsupport::SamRecords;

// One 1000-base contig named chr1, which every parsed record below refers to.
const std::string HEADER = "@SQ\tSN:chr1\tLN:1000\n";

TEST(Gates, CountsFollowTheThreadCount) {
    // Up to 8 threads both gates equal the thread count; above that the table pins the read gate
    // at about two thirds of the threads (9 gives 6, 64 gives 42) and the write gate one below it.
    const std::vector<std::tuple<unsigned long, unsigned long, unsigned long>> table = {
        {1, 1, 1}, {8, 8, 8}, {9, 6, 5}, {12, 8, 7}, {16, 10, 9}, {32, 21, 20}, {64, 42, 41}};
    for (const auto& [threads, readGate, writeGate] : table) {
        setSemaphoreCounts(threads);
        EXPECT_EQ(gReadSemaphore.load(), readGate) << threads;
        EXPECT_EQ(gWriteSemaphore.load(), writeGate) << threads;
    }
}

TEST(Gates, ABlockedWaiterTakesAReleasedUnit) {
    // A gate of 1 is taken by the first wait, so the second waiter has to block until a unit is
    // released.
    std::atomic<unsigned long> gate{1};
    waitForSemaphore(gate);
    EXPECT_EQ(gate.load(), 0u);
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        waitForSemaphore(gate);
        entered = true;
    });
    // The 20 ms pause gives the waiter time to reach the wait, so entered being false shows that
    // it is blocked rather than slow to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    releaseSemaphore(gate);
    waiter.join();
    EXPECT_TRUE(entered.load());
    // The released unit went straight to the waiter, so the count is back at 0 rather than 1.
    EXPECT_EQ(gate.load(), 0u);
    releaseSemaphore(gate);
    {
        // The guard takes a unit when it is built and returns it when it leaves scope, as the
        // count going 1 to 0 to 1 shows.
        SemaphoreGuard guard(gate);
        EXPECT_EQ(gate.load(), 0u);
    }
    EXPECT_EQ(gate.load(), 1u);
}

TEST(Gates, ManyThreadsNeverExceedTheGate) {
    // Eight threads enter a gate of 3 two hundred times each; inside counts the threads currently
    // holding a unit and most keeps the highest count seen.
    std::atomic<unsigned long> gate{3};
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                SemaphoreGuard guard(gate);
                const int now = ++inside;
                int seen = most.load();
                // compare_exchange_weak reloads seen when it fails, so the loop ends once most
                // holds now or a larger peak stored by another thread.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inside;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(most.load(), 3);
    // A final count of 3 shows every guard returned its unit.
    EXPECT_EQ(gate.load(), 3u);
}

TEST(TerminationState, KeepsEachMessageOnceInByteOrder) {
    // report raises terminate; the repeated "b message" is kept once, and the messages come out in
    // byte order, so "a message" is first even though it was added second.
    EarlyTerminate state;
    state.report("b message");
    state.addMessage("a message");
    state.report("b message");
    EXPECT_TRUE(state.terminate.load());
    EXPECT_EQ(std::vector<std::string>(state.messages.begin(), state.messages.end()),
              (std::vector<std::string>{"a message", "b message"}));
}

TEST(CommandLine, UmiOptionValues) {
    // Only "0" and "2" pick other options; "3", negatives, non-numeric and empty text fall back to
    // AB_UMI_ONLY, and "2xyz" is read by its leading digits.
    const std::vector<std::pair<std::string, UMIOption>> table = {
        {"0", R1_UMI_ONLY},  {"1", AB_UMI_ONLY},   {"2", R1_AND_AB_UMI}, {"3", AB_UMI_ONLY},
        {"-1", AB_UMI_ONLY}, {"abc", AB_UMI_ONLY}, {"", AB_UMI_ONLY},    {"2xyz", R1_AND_AB_UMI}};
    for (const auto& [text, expected] : table) EXPECT_EQ(parseUMIOptionArgument(text), expected) << text;
}

TEST(CommandLine, ThreadCountsAreClamped) {
    // Zero, negative, non-numeric, empty and overflowing text all give 1 thread, values above
    // MAX_THREADS are cut down to it, and leading spaces are accepted.
    const std::vector<std::pair<std::string, unsigned long>> table = {{"8", 8},
                                                                      {"0", 1},
                                                                      {"abc", 1},
                                                                      {"", 1},
                                                                      {"-1", 1},
                                                                      {"-20", 1},
                                                                      {"5000", MAX_THREADS},
                                                                      {"  12", 12},
                                                                      {"99999999999999999999999", 1}};
    for (const auto& [text, expected] : table) EXPECT_EQ(parseThreadCount(text), expected) << text;
}

TEST(ReadName, CellIndexAndUmiAreTheLastTwoFields) {
    struct Case {
        std::string name, cell, umi, written;
        bool fails;
    };
    // The cell index and UMI are the last two semicolon fields, so "A;B;123;ACGT" keeps "A;B" as
    // the written name; either field may be empty, but fewer than two semicolons or a cell index
    // that is not all digits (letters, a minus sign, a leading space) fails and leaves both
    // outputs empty.
    const std::vector<Case> table = {{"READ1;123;ACGTACGT", "123", "ACGTACGT", "READ1", false},
                                     {"A;B;123;ACGT", "123", "ACGT", "A;B", false},
                                     {"READ1;123;", "123", "", "READ1", false},
                                     {"READ1;;ACGT", "", "ACGT", "READ1", false},
                                     {"READ1", "", "", "READ1", true},
                                     {"READ1;ACGT", "", "", "READ1;ACGT", true},
                                     {";ACGT", "", "", ";ACGT", true},
                                     {"READ1;notanumber;ACGT", "", "", "READ1", true},
                                     {"READ1;12a;ACGT", "", "", "READ1", true},
                                     {"READ1;-3;ACGT", "", "", "READ1", true},
                                     {"READ1; 12;ACGT", "", "", "READ1", true}};
    SamRecords records(HEADER);
    for (const Case& c : table) {
        // TERMINATE_STATE is global and stays raised, so it is cleared before each case for the
        // fails column to reflect only that case.
        TERMINATE_STATE.terminate = false;
        TERMINATE_STATE.messages.clear();
        // Flag 4 with no reference makes an unmapped record, so only the QNAME matters here.
        bam1_t* record = records.parse(c.name + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII");
        // The "stale" seeds show that the outputs are overwritten even when parsing fails.
        std::string cell = "stale";
        std::string umi = "stale";
        getCellIndexAndUMIFromQName(cell, umi, record);
        EXPECT_EQ(cell, c.cell) << c.name;
        EXPECT_EQ(umi, c.umi) << c.name;
        EXPECT_EQ(writtenReadName(c.name), c.written) << c.name;
        EXPECT_EQ(TERMINATE_STATE.terminate.load(), c.fails) << c.name;
        if (c.name == "READ1;notanumber;ACGT") {
            EXPECT_EQ(TERMINATE_STATE.messages.count("The cell index \"notanumber\" in QName: READ1;notanumber;ACGT is "
                                                     "not a number. Cannot parse Cell Label and UMI information !"),
                      1u);
        }
        if (c.name == "READ1;ACGT") {
            EXPECT_EQ(
                TERMINATE_STATE.messages.count(
                    "Only 1 semicolon present in QName: READ1;ACGT. Cannot parse Cell Label and UMI information !"),
                1u);
        }
    }
    TERMINATE_STATE.messages.clear();
    TERMINATE_STATE.terminate = false;
    std::string cell;
    std::string umi;
    // A null record is only logged and does not raise termination.
    getCellIndexAndUMIFromQName(cell, umi, nullptr);  // only logged
    EXPECT_FALSE(TERMINATE_STATE.terminate.load());
}

TEST(LabelRefinement, RemoveSubgroup) {
    // Each "__" prefix group and any brackets are removed, "__no_feature" keeps its name without
    // the underscores, a plain gene passes unchanged, and a later "__" inside the name is dropped
    // too, giving "AB".
    const std::vector<std::pair<std::string, std::string>> table = {
        {"__introns_GENE", "GENE"},     {"__antisense_introns_GENE", "GENE"},
        {"__ambiguous[A+B]", "A+B"},    {"__ambiguousantisense_exons_[A+B]", "A+B"},
        {"__no_feature", "no_feature"}, {"GENE", "GENE"},
        {"__introns_A__B", "AB"}};
    for (const auto& [label, expected] : table) EXPECT_EQ(removeSubgroup(label), expected) << label;
}

TEST(LabelRefinement, UpdateAssignment) {
    // With the flag set, a "TReverseCONSTANTVDJ" suffix collapses to "TVDJ" and the second value
    // reports the change; a label already ending in TVDJ comes back unchanged with false.
    EXPECT_EQ(updateAssignment("TRBC1|TRB_TReverseCONSTANTVDJ", true, {}),
              std::make_pair(std::string("TRBC1|TRB_TVDJ"), true));
    EXPECT_EQ(updateAssignment("TRBV11-2|TRB_TVDJ", true, {}), std::make_pair(std::string("TRBV11-2|TRB_TVDJ"), false));
    // The map renames one member inside an ambiguous bracket, here the full constant-region label
    // to "TRBC1", while the other member is kept.
    EXPECT_EQ(updateAssignment("__ambiguous[TRBC1|TRB_TForwardCONSTANTVDJ+TRBV2|TRB_TVDJ]", false,
                               {{"TRBC1|TRB_TForwardCONSTANTVDJ", "TRBC1"}}),
              std::make_pair(std::string("__ambiguous[TRBC1+TRBV2|TRB_TVDJ]"), true));
    EXPECT_EQ(updateAssignment("__introns_X", false, {}), std::make_pair(std::string("__introns_X"), false));
}

TEST(LabelRefinement, ChainTypesAndReadTypes) {
    EXPECT_TRUE(uniqueChainType({"A|TRB_TVDJ", "B|TRB_TVDJ"}));
    EXPECT_FALSE(uniqueChainType({"A|TRA_TVDJ", "B|TRB_TVDJ"}));
    // In this table, names ending in "stAbO" are sample tags, names ending in "pAbO" are epitags,
    // a "|..._TVDJ" suffix marks VDJ, and anything else, "*" included, is mRNA.
    const std::vector<std::pair<std::string, std::string>> types = {
        {"ST1stAbO", "sample_tag"}, {"CD4pAbO", "epitag"}, {"TRBV2|TRB_TVDJ", "vdj"}, {"GAPDH", "mrna"}, {"*", "mrna"}};
    for (const auto& [gene, type] : types) EXPECT_EQ(getReadTypeFromGeneName(gene), type) << gene;
}

TEST(LabelRefinement, TargetedChecks) {
    struct Case {
        uint64_t start;
        std::string type;
        bool accepted;
    };
    // mRNA starts are accepted from 1 to 5, epitag starts stop at 15, sample-tag starts stop at
    // 29, and VDJ accepts any start; an unknown type throws.
    const std::vector<Case> starts = {{0, "mrna", false},       {1, "mrna", true},         {5, "mrna", true},
                                      {6, "mrna", false},       {15, "epitag", true},      {16, "epitag", false},
                                      {29, "sample_tag", true}, {30, "sample_tag", false}, {0, "vdj", true},
                                      {9999, "vdj", true}};
    for (const Case& c : starts)
        EXPECT_EQ(checkTargetedStartPosition(c.start, c.type), c.accepted) << c.start << c.type;
    EXPECT_THROW(checkTargetedStartPosition(1, "other"), std::system_error);

    SamRecords records(HEADER);
    const auto record = [&](const std::string& cigar, int length) {
        // A mapped record at chr1:1 with the given CIGAR, a sequence of length A's and no
        // qualities.
        return records.parse("r\t0\tchr1\t1\t255\t" + cigar + "\t*\t0\t0\t" + std::string(length, 'A') + "\t*");
    };
    EXPECT_FALSE(checkReadAlignmentLengthMatch(record("24M", 24), "epitag"));
    EXPECT_TRUE(checkReadAlignmentLengthMatch(record("25M", 25), "epitag"));
    EXPECT_FALSE(checkReadAlignmentLengthMatch(record("36M", 36), "mrna"));
    // The two M runs around the 100-base skip add up to 37, which passes where a plain 36M fails.
    EXPECT_TRUE(checkReadAlignmentLengthMatch(record("20M100N17M", 37), "mrna"));
    EXPECT_FALSE(checkReadAlignmentLengthMatch(record("40=", 40), "sample_tag"));  // only M counts
    EXPECT_TRUE(checkReadAlignmentLengthMatch(record("*", 10), "vdj"));
}

TEST(BamRecords, ForwardSequenceQualityAndCigar) {
    SamRecords records(HEADER);
    // Flag 16 marks a reverse-strand record, so the forward sequence is reverse-complemented (AACG
    // to CGTT) and the quality is reversed.
    bam1_t* reverse = records.parse("r\t16\tchr1\t1\t255\t4M\t*\t0\t0\tAACG\t+5?I");
    bam1_t* forward = records.parse("r\t0\tchr1\t1\t255\t4M\t*\t0\t0\tAACG\t+5?I");
    bam1_t* noQuality = records.parse("r\t0\tchr1\t1\t255\t50M1000N25M\t*\t0\t0\t" + std::string(75, 'N') + "\t*");
    EXPECT_EQ(getForwardSequenceString(reverse), "CGTT");
    EXPECT_EQ(getForwardQualityString(reverse), "I?5+");
    EXPECT_EQ(getForwardSequenceString(forward), "AACG");
    EXPECT_EQ(getForwardQualityString(forward), "+5?I");
    // Missing qualities come back as one '~' per base.
    EXPECT_EQ(getForwardQualityString(noQuality), std::string(75, '~'));
    EXPECT_EQ(getForwardSequenceString(nullptr), "");
    // Only M runs are summed (50 + 25); the 1000-base N skip is left out.
    EXPECT_EQ(bamCigarOperationSum(noQuality, 'M'), 75u);
    EXPECT_TRUE(bamCigarContains(noQuality, 'N'));
    EXPECT_FALSE(bamCigarContains(forward, 'N'));
    bam1_t* epitag = records.parse("r\t0\tchr1\t1\t255\t14M\t*\t0\t0\tAAAACCCCGGGGTT\t*");
    // A 14-base read gives its first 12 bases, while a 4-base read is returned whole.
    EXPECT_EQ(extractEpitagUMI(epitag), "AAAACCCCGGGG");
    EXPECT_EQ(extractEpitagUMI(forward), "AACG");
    bam1_t* withTag = records.parse("r\t0\tchr1\t1\t255\t4M\t*\t0\t0\tAACG\t*\tXF:Z:GENE\tNH:i:2");
    EXPECT_EQ(getStringTag(withTag, "XF"), "GENE");
    // Only string-typed tags are returned; the integer NH tag and an absent tag both give "".
    EXPECT_EQ(getStringTag(withTag, "NH"), "");
    EXPECT_EQ(getStringTag(withTag, "TR"), "");
}

TEST(FastaHeaders, NamesAreIdentifiersUpToTheFirstBlank) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("a.fa"),
                           "ignored before header\n>chr1 some description\nACGT\n>  chr2\nAC\n>>x\nA\n>chr3\tdesc\nA\n"
                           ">gene1 a\nA\n>gene1 b\nA\n>\nAAAA\n>  \nCC\n");
    // The CRLF endings show a trailing carriage return is not kept in the name.
    testsupport::writeFile(dir.file("b.fa"), ">chr1\r\nACGT\r\n>crlf\r\nAC\r\n");
    std::unordered_set<std::string> headers;
    // The empty path in the list is skipped rather than reported as unreadable.
    getFastaHeaders(headers, {dir.file("a.fa"), "", dir.file("b.fa")});
    EXPECT_EQ(headers, (std::unordered_set<std::string>{"chr1", "chr2", ">x", "chr3desc", "gene1", "crlf"}));

    // A file that cannot be read is named, never taken for one without records.
    for (const auto& [unreadable, cause] : std::vector<std::pair<std::string, std::string>>{
             {dir.file("missing.fa"), "No such file or directory"}, {dir.path().string(), "not a regular file"}}) {
        try {
            getFastaHeaders(headers, {dir.file("a.fa"), unreadable});
            ADD_FAILURE() << unreadable << " was read";
        } catch (const std::runtime_error& error) {
            // Both a missing path and a directory raise runtime_error naming the file and the
            // cause.
            EXPECT_EQ(std::string(error.what()),
                      "The extra sequence file \"" + unreadable + "\" (--extra-seqs) cannot be read: " + cause);
        }
    }

    FastaFile fasta;
    fasta.readFile(dir.file("a.fa"), false);
    // FastaFile keys its records by the whole header line, description included, and keeps no
    // record under an empty key.
    EXPECT_EQ(fasta.records().at("chr1 some description").front().sequence, "ACGT");
    EXPECT_EQ(fasta.records().count(""), 0u);
}

TEST(ValidReadsParts, PartIndexIsPinned) {
    // The gene-to-part and hash-to-part results are pinned, so any change to either mapping fails
    // this test.
    const std::vector<std::pair<std::string, uint64_t>> golden = {{"GAPDH", 26}, {"ACTB", 12}, {"TRBC1", 9},
                                                                  {"CD3E", 7},   {"", 9},      {"GENEA", 14}};
    for (const auto& [gene, part] : golden) EXPECT_EQ(validReadsPartIndex(gene), part) << gene;
    const std::vector<std::pair<uint64_t, uint64_t>> hashes = {{32, 0}, {63, 0}, {96, 1}, {31, 31}, {95, 31}, {69, 5}};
    for (const auto& [hash, part] : hashes) EXPECT_EQ(validReadsPartFromHash(hash), part) << hash;
}

}  // namespace
