/*
 * Checks the read structure each bead edition gives (linker combinations, inserts, UMI end, list
 * sizes, cell-key version and label-region length) and the exact messages for rejected editions
 * and orientations. It also checks that `CellKeyStatistics` built from those settings sizes its
 * error table by insert count and region length.
 */
#include <gtest/gtest.h>

#include "BeadSettings.h"
#include "CellKeyStatistics.h"
#include "Util.h"

namespace {

// Passes only if construction throws `std::invalid_argument` with exactly the given message.
void expectInvalid(const std::string& edition, const std::string& orientation, const std::string& message) {
    try {
        BeadSettings settings(edition, orientation, false);
        FAIL() << "accepted " << edition << " / " << orientation;
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

}  // namespace

TEST(BeadSettings, EditionsGiveTheirReadStructure) {
    struct Expectation {
        std::string edition;
        size_t combinations, inserts, umiEnd, listSize, nCellKeys;
        std::string version;
        size_t regionLength;
    };
    for (const Expectation& e :
         {Expectation{"V1", 1, 1, 60, 96, 96, "A", 52}, Expectation{"Nova", 2, 4, 43, 96, 96, "A", 38},
          Expectation{"NovaV2", 2, 4, 43, 384, 384, "B", 38}}) {
        // In this loop the third argument is false with Forward orientation, which gives each
        // edition its own cell-key count.
        const BeadSettings settings(e.edition, "Forward", false);
        EXPECT_EQ(settings._linker_combinations.size(), e.combinations) << e.edition;
        EXPECT_EQ(settings._inserts.size(), e.inserts) << e.edition;
        EXPECT_EQ(settings._umi_range.end, e.umiEnd) << e.edition;
        EXPECT_EQ(settings._cell_key_lists.at(2).size(), e.listSize) << e.edition;
        EXPECT_EQ(settings._n_cell_keys, e.nCellKeys) << e.edition;
        EXPECT_EQ(settings._cell_key_version, e.version) << e.edition;
        EXPECT_EQ(settings.cellLabelRegionLength(), e.regionLength) << e.edition;
        EXPECT_FALSE(settings._reverse_index_read);
        // With Reverse orientation and the third argument true, each edition here reports 384 cell
        // keys, V1 included.
        EXPECT_EQ(BeadSettings(e.edition, "Reverse", true)._n_cell_keys, 384u) << e.edition;
        // The error-count table's outer size follows the insert count and its innermost size
        // follows the label-region length.
        const CellKeyStatistics statistics(settings._inserts.size(), settings._linker_combinations.size(),
                                           settings.cellLabelRegionLength());
        EXPECT_EQ(statistics._error_count_table._counts.size(), e.inserts);
        EXPECT_EQ(statistics._error_count_table._counts.at(0).at(0).at(2).size(), e.regionLength);
    }
    const BeadSettings nova("Nova", "Reverse", true);
    EXPECT_TRUE(nova._reverse_index_read);
    // Nova pairs each of its four inserts with both linker combinations.
    const std::map<size_t, std::vector<size_t>> all = {{0, {0, 1}}, {1, {0, 1}}, {2, {0, 1}}, {3, {0, 1}}};
    EXPECT_EQ(nova._insert_linker_combinations, all);
    EXPECT_EQ(nova._linker_combinations[1].first, "AATG");
    // The index is (l1-1)·n² + (l2-1)·n + l3, so labels {96,96,96} with n = 384 give 384²·95 +
    // 384·95 + 96.
    EXPECT_EQ(cellIndexFromLabel({96, 96, 96}, nova._n_cell_keys), 384u * 384u * 95u + 384u * 95u + 96u);
}

TEST(BeadSettings, RejectsOtherEditionsAndOrientations) {
    // Orientation is checked first: "v9" with "sideways" reports the orientation message, not the
    // unknown edition.
    const std::string orientation = "indexReadOrientation must be either Forward or Reverse !";
    expectInvalid("V1", "forward", orientation);
    expectInvalid("V1", "REVERSE", orientation);
    expectInvalid("V1", "", orientation);
    expectInvalid("v9", "sideways", orientation);
    // Edition names must match exactly: a lowercase name or one with a trailing space is rejected.
    expectInvalid("v1", "Forward", "Unknown bead version: v1");
    expectInvalid("Nova ", "Forward", "Unknown bead version: Nova ");
    expectInvalid("", "Forward", "Unknown bead version: ");
}
