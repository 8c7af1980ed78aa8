#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Range.h"

// The read structure of one bead edition read with one index-read orientation: where the cell-label
// segments, linkers and UMI lie, which inserts and linker combinations occur and which label lists apply.
class BeadSettings {
public:
    BeadSettings(const std::string& beadVersion, const std::string& indexReadOrientation, bool useVersionBCellIndexing);
    // The same read structure with other cell-label lists (parts 1, 2, 3); used to build small tables.
    BeadSettings(const std::string& beadVersion, const std::string& indexReadOrientation, bool useVersionBCellIndexing,
                 std::array<std::vector<std::string>, 3> cellKeyLists);

    // Sum of the end of the third cell-label range and the length of the last insert.
    size_t cellLabelRegionLength() const;

    std::string _bead_version;
    std::vector<Range> _cell_label_ranges;
    std::vector<Range> _linker_ranges;
    Range _umi_range;
    std::map<size_t, std::vector<size_t>> _insert_linker_combinations;
    std::vector<std::pair<std::string, std::string>> _linker_combinations;
    std::vector<std::vector<std::string>> _cell_key_lists;
    std::vector<std::string> _inserts;
    std::string _cell_key_version;
    size_t _n_cell_keys = 0;
    bool _reverse_index_read = false;
};
