#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// Counts of pass-2 edit operations as doubles: [insert][linker combination][edit type index][position].
class ErrorCountTable {
public:
    void clear();

    uint64_t _n_inserts = 0;
    uint64_t _n_linker_combinations = 0;
    uint64_t _n_positions = 0;
    std::vector<std::vector<std::vector<std::vector<double>>>> _counts;
};

// Counts of the cell-label calls of one annotation thread, or the merged totals of a library.
class CellKeyStatistics {
public:
    using CountTable = std::vector<std::vector<uint64_t>>;

    CellKeyStatistics(size_t nInserts, size_t nLinkerCombinations, size_t cellLabelRegionLength);
    void clear();

    size_t _n_inserts;
    size_t _n_linker_combinations;
    uint64_t _n_pass2_one_edit_misses = 0;
    uint64_t _n_pass2_multi_edit_misses = 0;
    uint64_t _n_valid_read_pairs = 0;
    uint64_t _n_called = 0;
    uint64_t _n_no_combination = 0;
    CountTable _one_edit_calls;
    CountTable _two_edit_calls;
    CountTable _calls;
    CountTable _perfect_calls;
    std::unordered_map<uint64_t, uint64_t> _cell_index_counts;
    ErrorCountTable _error_count_table;
    // Set on the totals once pass 1 is merged: the combination took under 1% of the calls.
    // Kept for inspection; no pass leaves these combinations out.
    std::vector<std::vector<bool>> _low_fraction_combinations;

private:
    CountTable _zeroTable() const;
};
