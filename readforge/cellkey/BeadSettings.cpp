/*
 * Builds the read layout for a bead version from the constant tables: the ranges of the cell-label
 * parts, linkers and UMI, the inserts, the linker combinations and the label lists. The index-read
 * orientation must be "Forward" or "Reverse", and the bead version must belong to a known family;
 * otherwise the constructor throws invalid_argument. The second constructor keeps the whole layout
 * and swaps in caller-supplied label lists.
 */
#include "BeadSettings.h"

#include <algorithm>
#include <stdexcept>

#include "CellLabelLists.h"
#include "Constants.h"

namespace {

// Linear search; the edition lists are short constant vectors.
bool contains(const std::vector<std::string>& editions, const std::string& edition) {
    return std::find(editions.begin(), editions.end(), edition) != editions.end();
}

}  // namespace

BeadSettings::BeadSettings(const std::string& beadVersion, const std::string& indexReadOrientation,
                           bool useVersionBCellIndexing)
    : _bead_version(beadVersion) {
    if (indexReadOrientation == "Reverse") {
        _reverse_index_read = true;
    } else if (indexReadOrientation == "Forward") {
        _reverse_index_read = false;
    } else {
        throw std::invalid_argument("indexReadOrientation must be either Forward or Reverse !");
    }

    // Version-1 beads have a single linker combination.
    if (contains(VECTOR_STRING_BEAD_VERSION_V1, beadVersion)) {
        _cell_label_ranges = {RANGE_CELL_LABEL_1_BEAD_VERSION_1, RANGE_CELL_LABEL_2_BEAD_VERSION_1,
                              RANGE_CELL_LABEL_3_BEAD_VERSION_1};
        _linker_ranges = {RANGE_LINKER_1_BEAD_VERSION_1, RANGE_LINKER_2_BEAD_VERSION_1};
        _umi_range = RANGE_UMI_BEAD_VERSION_1;
        _linker_combinations = {{STRING_LINKER_1_BEAD_VERSION_1, STRING_LINKER_2_BEAD_VERSION_1}};
        _inserts = VECTOR_STRING_INSERTS_BEAD_VERSION_1;
        _cell_key_lists = {VECTOR_STRING_CELL_KEY_1_VERSION_A, VECTOR_STRING_CELL_KEY_2_VERSION_A,
                           VECTOR_STRING_CELL_KEY_3_VERSION_A};
        _cell_key_version = STRING_CELL_KEY_VERSION_A;
        _n_cell_keys = 96;
    } else if (contains(VECTOR_STRING_BEAD_VERSION_NOVA, beadVersion) ||
               contains(VECTOR_STRING_BEAD_VERSION_NOVA_V2, beadVersion)) {
        // Both NOVA families share ranges, inserts and two linker combinations; only the label
        // lists and key count differ.
        _cell_label_ranges = {RANGE_CELL_LABEL_1_BEAD_VERSION_NOVA, RANGE_CELL_LABEL_2_BEAD_VERSION_NOVA,
                              RANGE_CELL_LABEL_3_BEAD_VERSION_NOVA};
        _linker_ranges = {RANGE_LINKER_1_BEAD_VERSION_NOVA, RANGE_LINKER_2_BEAD_VERSION_NOVA};
        _umi_range = RANGE_UMI_BEAD_VERSION_NOVA;
        _linker_combinations = {{STRING_LINKER_1_BEAD_VERSION_NOVA, STRING_LINKER_2_BEAD_VERSION_NOVA},
                                {STRING_5_PRIME_LINKER_1_BEAD_VERSION_NOVA, STRING_5_PRIME_LINKER_2_BEAD_VERSION_NOVA}};
        _inserts = VECTOR_STRING_INSERTS_BEAD_VERSION_NOVA;
        if (contains(VECTOR_STRING_BEAD_VERSION_NOVA_V2, beadVersion)) {
            _cell_key_lists = {VECTOR_STRING_CELL_KEY_1_VERSION_B, VECTOR_STRING_CELL_KEY_2_VERSION_B,
                               VECTOR_STRING_CELL_KEY_3_VERSION_B};
            _cell_key_version = STRING_CELL_KEY_VERSION_B;
            _n_cell_keys = 384;
        } else {
            _cell_key_lists = {VECTOR_STRING_CELL_KEY_1_VERSION_A, VECTOR_STRING_CELL_KEY_2_VERSION_A,
                               VECTOR_STRING_CELL_KEY_3_VERSION_A};
            _cell_key_version = STRING_CELL_KEY_VERSION_A;
            _n_cell_keys = 96;
        }
    } else {
        throw std::invalid_argument("Unknown bead version: " + beadVersion);
    }

    // Allows every combination for every insert. For example, three inserts with two combinations
    // give {0:{0,1}, 1:{0,1}, 2:{0,1}}.
    for (size_t i = 0; i < _inserts.size(); ++i) {
        for (size_t j = 0; j < _linker_combinations.size(); ++j) _insert_linker_combinations[i].push_back(j);
    }
    // Overrides the count chosen above, so version-A label lists are indexed with 384 keys when
    // this flag is set.
    if (useVersionBCellIndexing) _n_cell_keys = 384;
}

// Only _cell_key_lists is replaced; ranges, inserts, combinations and _n_cell_keys come from the
// delegated constructor.
BeadSettings::BeadSettings(const std::string& beadVersion, const std::string& indexReadOrientation,
                           bool useVersionBCellIndexing, std::array<std::vector<std::string>, 3> cellKeyLists)
    : BeadSettings(beadVersion, indexReadOrientation, useVersionBCellIndexing) {
    _cell_key_lists = {std::move(cellKeyLists[0]), std::move(cellKeyLists[1]), std::move(cellKeyLists[2])};
}

size_t BeadSettings::cellLabelRegionLength() const {
    // at(2) throws if fewer than three label ranges were set. With no inserts, only the range end
    // is returned.
    return _cell_label_ranges.at(2).end + (_inserts.empty() ? 0 : _inserts.back().size());
}
