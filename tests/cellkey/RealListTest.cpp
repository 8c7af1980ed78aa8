// Tables of the real label lists, and a cohort called with them.
#include <gtest/gtest.h>

#include "CohortTestSupport.h"
#include "DnaCode.h"

namespace {

// Error-free reads are called in pass 1; few reads are called with a wrong cell.
void expectCohortCalls(Annotator& annotator, const std::string& edition) {
    simulate::CohortOptions options;
    options.edition = edition;
    options.cells = 60;
    options.minReadsPerCell = 10;
    options.maxReadsPerCell = 30;
    options.seed = 21;
    const auto reads = simulate::simulateCohort(options);
    const auto outcomes = cellkey_test::runPasses(annotator, reads, 4, 3);
    size_t called = 0, wrong = 0, errorFree = 0, errorFreeCalled = 0;
    for (const auto& read : reads) {
        const auto& outcome = outcomes.at(read.name);
        const bool isCalled = outcome.code == 1 || outcome.code == 2;
        called += isCalled;
        wrong += isCalled && outcome.cellIndex != read.cellIndex;
        if (read.editCounts[0] + read.editCounts[1] + read.editCounts[2] == 0) {
            ++errorFree;
            errorFreeCalled += outcome.pass == 1 && outcome.code == 1 && outcome.cellIndex == read.cellIndex;
        }
    }
    EXPECT_EQ(errorFreeCalled, errorFree) << edition;
    // With about a thousand reads pass 3 accepts one edit per part at most, so reads with more stay uncalled.
    EXPECT_GT(called * 100, reads.size() * 90) << edition;
    EXPECT_LT(wrong * 200, reads.size()) << edition;
}

}  // namespace

TEST(RealLists, V1CohortWithTheFullTables) {
    Annotator annotator("V1", AssayType::WTA, "Forward", 8);
    EXPECT_GT(annotator.getCellKeyHashTables().getFastCollectData(1).entryCount(), 5000000u);
    expectCohortCalls(annotator, "V1");
}

TEST(RealLists, NovaV2TablesFindTheirLabelsAndCallACohort) {
    Annotator annotator("NovaV2", AssayType::WTA, "Forward", 8);
    const BeadSettings& settings = annotator.getBeadSettings();
    for (size_t part = 1; part <= 3; ++part) {
        const auto& table = annotator.getCellKeyHashTables().getFastCollectData(part);
        for (size_t label : {1ul, 200ul, 384ul}) {
            std::string text = settings._cell_key_lists[part - 1][label - 1];
            text.insert(text.begin() + 3, 'N');
            const auto labels = table.labels(encodeDNAStr(text));
            EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end());
        }
    }
    expectCohortCalls(annotator, "NovaV2");
}
