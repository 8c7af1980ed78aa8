/*
 * Tests the annotator, which reads a cell label and UMI from R1 (or from the index read for ATAC),
 * rewrites the R2 name with the call and merges per-worker statistics into shared totals. The
 * return code of `getCellLabelAndUMI` tells the caller how the pass ended: the cases show 1 for a
 * call, 0 for a rejected UMI, 3 for a read handed on in its name, and 4 for a pass-2 failure.
 * Reads come from the test support's small V1 layout with planted labels, UMI and edits.
 * Concurrent tests check that merging and filtering the insert/linker combinations can overlap. A
 * final test fixes the line format of the program loggers.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "Annotator.h"
#include "CellKeyTestSupport.h"
#include "Logger.h"
#include "ReadNameAnnotation.h"

using simulate::CellLabelReadSpec;
using simulate::EditKind;
using simulate::Segment;

namespace {

// Builds an R1 in the small V1 layout carrying the given three labels and UMI, with optional
// planted edits.
std::string v1Read(std::array<size_t, 3> labels, const std::string& umi,
                   std::vector<simulate::PlantedEdit> edits = {}) {
    CellLabelReadSpec spec;
    spec.labels = labels;
    spec.umi = umi;
    spec.edits = std::move(edits);
    return simulate::buildCellLabelRead(cellkey_test::smallLayout("V1"), spec);
}

}  // namespace

TEST(Annotator, AnnotatedNameForms) {
    auto wta = cellkey_test::smallAnnotator("V1");
    auto atac = cellkey_test::smallAnnotator("V1", AssayType::ATAC);
    const std::string r1 = v1Read({1, 2, 3}, "ACGTACGT");
    struct Case {
        std::string name;
        bool cellKey;
        bool isAtac;
        std::string expected;
    };
    // Read names are cut at the first space or slash. WTA joins name, optional cell key, cell
    // index and UMI with ';', while ATAC writes tab-separated CB:Z and MR:Z tags. The cell key
    // "1-2-3" is only written when the cellKey flag is set.
    for (const Case& c : std::vector<Case>{
             {"r7 1:N:0:1", false, false, "r7;387;ACGTACGT"},
             {"r7/1", true, false, "r7;1-2-3;387;ACGTACGT"},
             {"r7/1 x", false, false, "r7;387;ACGTACGT"},
             {"r7 a/b", false, false, "r7;387;ACGTACGT"},
             {"r7", false, true, "r7\tCB:Z:387\tMR:Z:ACGTACGT"},
             {"r7", true, true, "r7\tCB:Z:1-2-3;387\tMR:Z:ACGTACGT"},
         }) {
        // For ATAC the label sits in the index sequence and R1 stays empty; for WTA it is the
        // other way round.
        ReadPairQueueElement element = cellkey_test::pairWithR1(c.isAtac ? "" : r1, c.name);
        element.index_sequence = c.isAtac ? r1 : "";
        CellKeyStatistics statistics = wta->makeStatistics();
        // A return of 1 is a call, and each call also counts once in `_n_called` and in the
        // per-cell-index counts checked below.
        EXPECT_EQ((c.isAtac ? atac : wta)->getCellLabelAndUMI(element, 1, statistics, c.cellKey), 1u);
        EXPECT_EQ(element.r2_name, c.expected);
        // Parsing the rewritten name must recover the same index, UMI and key from both the ';'
        // and the tag forms.
        const auto parsed = parseReadNameAnnotation(element.r2_name);
        ASSERT_TRUE(parsed.has_value()) << c.expected;
        EXPECT_EQ(parsed->cellIndex, 387u);
        EXPECT_EQ(parsed->umi, "ACGTACGT");
        EXPECT_EQ(parsed->cellKey, c.cellKey ? "1-2-3" : "");
        EXPECT_EQ(statistics._n_called, 1u);
        EXPECT_EQ(statistics._cell_index_counts.at(387), 1u);
    }
}

// A lowercase UMI is accepted and written as read, while an N or a short UMI gives code 0 and
// leaves the name and `_n_called` untouched. The ATAC annotator returns 1 for all three reads.
TEST(Annotator, UmiRule) {
    auto wta = cellkey_test::smallAnnotator("V1");
    auto atac = cellkey_test::smallAnnotator("V1", AssayType::ATAC);
    for (auto [umi, code] :
         std::vector<std::pair<std::string, size_t>>{{"acgtACGT", 1}, {"ACGTACGN", 0}, {"ACGTACG", 0}}) {
        std::string r1 = v1Read({4, 5, 6}, umi);
        if (umi.size() == 7) r1.resize(59);  // the read ends inside the UMI
        ReadPairQueueElement element = cellkey_test::pairWithR1(r1, "r");
        CellKeyStatistics statistics = wta->makeStatistics();
        EXPECT_EQ(wta->getCellLabelAndUMI(element, 1, statistics, false), code) << umi;
        EXPECT_EQ(statistics._n_called, code) << umi;
        // On code 0 the name keeps its original text "r".
        EXPECT_EQ(element.r2_name, code ? "r;" + std::to_string(simulate::cellIndexOf({4, 5, 6})) + ";" + umi : "r");
        ReadPairQueueElement atacElement = cellkey_test::pairWithR1("", "r");
        atacElement.index_sequence = r1;
        // This reuses the WTA statistics object, so only the return code is checked for ATAC.
        EXPECT_EQ(atac->getCellLabelAndUMI(atacElement, 1, statistics, false), 1u) << umi;
    }
}

TEST(Annotator, PassNumbersAndPassHandOver) {
    auto annotator = cellkey_test::smallAnnotator("V1");
    CellKeyStatistics statistics = annotator->makeStatistics();
    ReadPairQueueElement element = cellkey_test::pairWithR1(v1Read({1, 2, 3}, "ACGTACGT"), "name extra");
    // Only passes 1 to 3 exist, yet the name is already trimmed to "name" when the pass number is
    // rejected.
    EXPECT_THROW(annotator->getCellLabelAndUMI(element, 4, statistics, false), std::invalid_argument);
    EXPECT_EQ(element.r2_name, "name");

    // Two substitutions in one part: missed by passes 1 and 2, handed to pass 3 in the name.
    ReadPairQueueElement hard =
        cellkey_test::pairWithR1(v1Read({1, 2, 3}, "ACGTACGT",
                                        {{Segment::CELL_LABEL_1, EditKind::SUBSTITUTE, 1, 'N'},
                                         {Segment::CELL_LABEL_1, EditKind::SUBSTITUTE, 6, 'N'}}),
                                 "hard/1");
    // Code 3 leaves the read for pass 3: both pass 1 and pass 2 return it with the name rewritten.
    EXPECT_EQ(annotator->getCellLabelAndUMI(hard, 1, statistics, false), 3u);
    EXPECT_EQ(annotator->getCellLabelAndUMI(hard, 2, statistics, false), 3u);
    // A handed-on name starts with '{' and keeps the original read name after the last '|'.
    const size_t bar = hard.r2_name.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(hard.r2_name.substr(bar + 1), "hard");
    EXPECT_EQ(hard.r2_name.front(), '{');
    // A handed-on read is not counted as a missing combination.
    EXPECT_EQ(statistics._n_no_combination, 0u);

    // Random sequence: no insert/linker combination fits, pass 2 gives up.
    ReadPairQueueElement junk = cellkey_test::pairWithR1(std::string(75, 'C'), "junk");
    EXPECT_EQ(annotator->getCellLabelAndUMI(junk, 1, statistics, false), 3u);
    // Pass 1 hands the read on with code 3, while pass 2 returns 4, counts one missing combination
    // and restores the plain name.
    EXPECT_EQ(annotator->getCellLabelAndUMI(junk, 2, statistics, false), 4u);
    EXPECT_EQ(junk.r2_name, "junk");
    EXPECT_EQ(statistics._n_no_combination, 1u);
}

// Four threads each merge 50 statistics, so the totals are 4×50 = 200 calls, 200×2 = 400 counts
// for index 7 and 200×0.5 = 100.0 in the error table.
TEST(Annotator, MergesThreadStatisticsUnderItsLock) {
    auto annotator = cellkey_test::smallAnnotator("Nova");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&annotator]() {
            for (int k = 0; k < 50; ++k) {
                CellKeyStatistics statistics = annotator->makeStatistics();
                statistics._n_called = 1;
                statistics._calls[1][1] = 1;
                statistics._cell_index_counts[7] = 2;
                statistics._error_count_table._counts[3][1][2][37] = 0.5;
                annotator->updateStatistics(statistics);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The reference stays bound to the annotator's totals, so the reads after
    // `filterInsertLinkerCombinations` see the filter's changes.
    const CellKeyStatistics& totals = annotator->getCellKeyStatistics();
    EXPECT_EQ(totals._n_called, 200u);
    EXPECT_EQ(totals._calls[1][1], 200u);
    EXPECT_EQ(totals._cell_index_counts.at(7), 400u);
    EXPECT_EQ(totals._error_count_table._counts[3][1][2][37], 100.0);
    // Combination [1][1] holds every call, so it stays in while the empty [0][0] is marked
    // low-fraction; the filter also zeroes the error counts.
    annotator->filterInsertLinkerCombinations();
    EXPECT_EQ(totals._error_count_table._counts[3][1][2][37], 0.0);
    EXPECT_FALSE(totals._low_fraction_combinations[1][1]);
    EXPECT_TRUE(totals._low_fraction_combinations[0][0]);
}

// The last worker's filter of the insert/linker combinations may run while others still merge.
TEST(Annotator, FilterRunsWhileOthersMerge) {
    // Three merging threads give 3×50 = 150 calls, while a fourth thread filters 50 times in
    // between. A last filter after the joins settles the flags.
    auto annotator = cellkey_test::smallAnnotator("Nova");
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&annotator]() {
            for (int k = 0; k < 50; ++k) {
                CellKeyStatistics statistics = annotator->makeStatistics();
                statistics._n_called = 1;
                statistics._calls[1][1] = 1;
                annotator->updateStatistics(statistics);
            }
        });
    }
    threads.emplace_back([&annotator]() {
        for (int k = 0; k < 50; ++k) annotator->filterInsertLinkerCombinations();
    });
    for (auto& thread : threads) thread.join();
    annotator->filterInsertLinkerCombinations();
    const CellKeyStatistics& totals = annotator->getCellKeyStatistics();
    EXPECT_EQ(totals._n_called, 150u);
    EXPECT_FALSE(totals._low_fraction_combinations[1][1]);
    EXPECT_TRUE(totals._low_fraction_combinations[0][0]);
}

extern Logger gCellKeyCallerLogger;
extern Logger gErrorRateTableLogger;

// Every logger of the programs stamps its lines with the bracketed local time.
TEST(CellKeyLoggers, LinesBeginWithTheBracketedTime) {
    // The timestamp "[YYYY-MM-DD HH:MM:SS]" is 21 characters and is followed by one space, so the
    // logger name must start at offset 22.
    for (Logger* logger : {&gCellKeyCallerLogger, &gErrorRateTableLogger}) {
        testing::internal::CaptureStderr();
        logger->warning("probe %d", 1);
        const std::string line = testing::internal::GetCapturedStderr();
        static const std::regex FORM(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \S+: WARNING  probe 1\n)");
        EXPECT_TRUE(std::regex_match(line, FORM)) << line;
        EXPECT_EQ(line.find(logger->name), 22u) << line;
    }
}
