// The three passes end to end on simulated cohorts with known truth.
#include <gtest/gtest.h>

#include "CellKeyTestSupport.h"
#include "CohortTestSupport.h"

namespace {

// Counters of how the reads of one cohort were decided, filled by tally and judged by
// expectGoodCalls. Reads simulated as uncallable are counted only in reads, junk and junkCalled,
// never in the other counters.
struct Tally {
    size_t reads = 0, errorFree = 0, errorFreeInPass1 = 0, singleEdit = 0, singleEditCalled = 0, singleEditWrong = 0;
    size_t pass3Calls = 0, pass3Correct = 0, miscalls = 0, junk = 0, junkCalled = 0;
};

// Looks up each read's outcome by name, so at() throws if runPasses left a read out. Codes 1 and 2
// count as called, and a call is correct only when its cell index equals the simulated one.
Tally tally(const std::vector<simulate::SimulatedRead>& reads,
            const std::map<std::string, cellkey_test::ReadOutcome>& outcomes) {
    Tally t;
    for (const auto& read : reads) {
        const auto& outcome = outcomes.at(read.name);
        const bool called = outcome.code == 1 || outcome.code == 2;
        const bool correct = called && outcome.cellIndex == read.cellIndex;
        ++t.reads;
        if (read.expected == simulate::Expected::UNCALLABLE) {
            ++t.junk;
            t.junkCalled += called;
            continue;
        }
        // Miscalls count callable reads of any edit count, including reads with several edits that
        // fall in neither bucket below.
        if (called && !correct) ++t.miscalls;
        const size_t edits = read.editCounts[0] + read.editCounts[1] + read.editCounts[2];
        // An error-free read counts as handled only when pass 1 decided it with code 1, the right
        // cell and the simulated UMI, so a clean read left for pass 2 or 3 shows up as a
        // shortfall.
        if (edits == 0) {
            ++t.errorFree;
            t.errorFreeInPass1 += outcome.pass == 1 && outcome.code == 1 && correct && outcome.umi == read.spec.umi;
        } else if (read.cellLabelRegionEdits == 1 && edits == 1) {
            ++t.singleEdit;
            // Only correct calls by passes 1 and 2 count here; a read first called correctly by
            // pass 3 still counts as missed.
            t.singleEditCalled += outcome.pass <= 2 && correct;
            t.singleEditWrong += called && !correct;
        }
        if (called && outcome.pass == 3) {
            ++t.pass3Calls;
            t.pass3Correct += correct;
        }
    }
    return t;
}

// The limits in turn: at most 1 wrong call per 500 single-edit reads, at least 97% of them called,
// at least 98% of pass-3 calls correct, miscalls under 0.5% of all reads, and no junk read called.
// With 1000 single-edit reads this allows 2 wrong and needs 970 called.
void expectGoodCalls(const Tally& t) {
    EXPECT_EQ(t.errorFreeInPass1, t.errorFree);
    // One-edit tables have no insertion or deletion variants at the last two bases of part 3, so an indel
    // there can meet another label's one-edit key: a rare miscall that pass 2 cannot see.
    EXPECT_LE(t.singleEditWrong * 500, t.singleEdit) << t.singleEditWrong << " of " << t.singleEdit;
    // The integer division rounds down; with 150 single-edit reads, 14550 / 100 gives 145.
    EXPECT_GE(t.singleEditCalled, t.singleEdit * 97 / 100) << t.singleEditCalled << " of " << t.singleEdit;
    // Requiring a pass-3 call makes the cohort exercise the error-corrected path, not just the
    // table lookups.
    EXPECT_GT(t.pass3Calls, 0u);
    EXPECT_GE(t.pass3Correct * 100, t.pass3Calls * 98) << t.pass3Correct << " of " << t.pass3Calls;
    EXPECT_LT(t.miscalls * 200, t.reads) << t.miscalls << " miscalls of " << t.reads;
    EXPECT_EQ(t.junkCalled, 0u);
}

// Twelve labels per part are used by both the simulation and the annotators of the tests below, so
// every simulated cell is one the annotator can call.
simulate::CohortOptions smallCohort(const std::string& edition, unsigned seed) {
    simulate::CohortOptions options;
    options.edition = edition;
    options.labelLists = cellkey_test::smallLists(edition, 12);
    // Enough reads that the acceptance threshold of pass 3 admits two edits in one part.
    options.cells = 100;
    options.minReadsPerCell = 100;
    options.maxReadsPerCell = 300;
    options.substitutionRate = 0.01;
    options.indelRate = 0.002;
    options.junkFraction = 0.01;
    options.seed = seed;
    return options;
}

}  // namespace

TEST(Cohort, ThreePassesOnV1Reads) {
    const auto reads = simulate::simulateCohort(smallCohort("V1", 3));
    auto annotator = cellkey_test::smallAnnotator("V1", AssayType::WTA, 3, 12);
    expectGoodCalls(tally(reads, cellkey_test::runPasses(*annotator, reads, 2, 11)));
}

// Each thread count gets its own fresh annotator because runPasses changes the annotator's
// statistics and tables. Equal maps from one and four threads with the same seed mean the merged
// statistics and fitted tables must not depend on how reads are shared among threads.
TEST(Cohort, ThreePassesOnNovaReadsAreTheSameForOneAndFourThreads) {
    const auto reads = simulate::simulateCohort(smallCohort("Nova", 5));
    auto one = cellkey_test::smallAnnotator("Nova", AssayType::WTA, 3, 12);
    auto four = cellkey_test::smallAnnotator("Nova", AssayType::WTA, 3, 12);
    const auto outcomes = cellkey_test::runPasses(*one, reads, 1, 17);
    EXPECT_EQ(outcomes, cellkey_test::runPasses(*four, reads, 4, 17));
    expectGoodCalls(tally(reads, outcomes));
}

// The annotator's orientation text follows the simulated orientation, and the flag check confirms
// that "Reverse" sets the bead setting.
TEST(Cohort, AtacIndexReadsInBothOrientations) {
    for (bool reverse : {false, true}) {
        auto options = smallCohort("NovaV2", 9);
        options.atac = true;
        options.reverseIndex = reverse;

        auto reads = simulate::simulateCohort(options);
        // The pipeline turns a reversed index read back before the passes.
        if (reverse)
            for (auto& read : reads) read.index = simulate::reverseComplement(read.index);
        auto annotator = std::make_unique<Annotator>(
            BeadSettings("NovaV2", reverse ? "Reverse" : "Forward", true, cellkey_test::smallLists("NovaV2", 12)),
            AssayType::ATAC, 3);
        EXPECT_EQ(annotator->getBeadSettings()._reverse_index_read, reverse);
        expectGoodCalls(tally(reads, cellkey_test::runPasses(*annotator, reads, 2, 5)));
    }
}
