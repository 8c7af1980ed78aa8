/*
 * Sizes and resets the cell-label call counters. The constructor copies the three dimensions into
 * the error-count table before calling clear, so every count table comes out [insert][linker
 * combination] and the error counts [insert][linker combination][3 edit types][position], all
 * zero.
 */
#include "CellKeyStatistics.h"

void ErrorCountTable::clear() {
    _counts.assign(_n_inserts, std::vector<std::vector<std::vector<double>>>(
                                   _n_linker_combinations,
                                   std::vector<std::vector<double>>(3, std::vector<double>(_n_positions, 0.0))));
}

CellKeyStatistics::CellKeyStatistics(size_t nInserts, size_t nLinkerCombinations, size_t cellLabelRegionLength)
    : _n_inserts(nInserts), _n_linker_combinations(nLinkerCombinations) {
    _error_count_table._n_inserts = nInserts;
    _error_count_table._n_linker_combinations = nLinkerCombinations;
    _error_count_table._n_positions = cellLabelRegionLength;
    // clear must run after the dimensions are set, since every table takes its shape from them.
    clear();
}

CellKeyStatistics::CountTable CellKeyStatistics::_zeroTable() const {
    return CountTable(_n_inserts, std::vector<uint64_t>(_n_linker_combinations, 0));
}

void CellKeyStatistics::clear() {
    _n_pass2_one_edit_misses = 0;
    _n_pass2_multi_edit_misses = 0;
    _n_valid_read_pairs = 0;
    _n_called = 0;
    _n_no_combination = 0;
    _one_edit_calls = _zeroTable();
    _two_edit_calls = _zeroTable();
    _calls = _zeroTable();
    _perfect_calls = _zeroTable();
    _cell_index_counts.clear();
    _error_count_table.clear();
}
