#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "CellKeyCandidate.h"
#include "LevenshteinTypes.h"

class Annotator;

// The state of one cell-label call of one read pair in one pass: candidates per part, the insert/linker
// combinations that may explain the read, and the call itself.
class CellKeyCaller {
public:
    using OffsetCandidates = std::map<int32_t, std::map<uint64_t, CellKeyCandidates>>;
    using OffsetCombinations = std::map<int32_t, std::vector<uint64_t>>;
    using InsertCombinations = std::map<uint64_t, std::vector<uint64_t>>;

    explicit CellKeyCaller(const Annotator& annotator);

    // Pass 1: exact lookup of the three parts.
    void callPerfectCellKeys(std::string_view read);
    // Pass 2: exact and one-edit dictionaries.
    void callCellKeysWith1LDHashTables(std::string_view read);
    // Fast check of the insert/linker combinations by the edits of the insert and linker windows.
    void getPotentialInsertLinkerCombinations(std::string_view read);
    // Pass 3: neighbourhood candidates and the probabilistic call.
    void callCellKeysWithErrorCorrection(std::string_view read);

    std::string retCellKeyStr() const;
    std::string getIntermediateJSON() const;
    void setFromIntermediateJSON(const std::string& json);

    CellKeyCandidates _calculate_part1_editops(std::string_view read, uint64_t insert, uint64_t linkerCombination,
                                               uint64_t label) const;
    CellKeyCandidates _calculate_part2_editops(std::string_view read, int32_t offset, uint64_t linkerCombination,
                                               uint64_t label) const;
    CellKeyCandidates _calculate_part3_editops(std::string_view read, int32_t offset, uint64_t linkerCombination,
                                               uint64_t label) const;

    const Annotator& _annotator;
    uint64_t _n_cell_keys;
    std::map<std::string, OffsetCandidates> _candidate_cell_keys;
    std::map<std::string, OffsetCombinations> _candidate_indel_adjusts;
    InsertCombinations _potential_insert_linker_combinations;
    std::vector<Levenshtein::EditOperation> _edit_operations;
    bool _is_cell_key_called = false;
    bool _has_no_insert_linker_combination = false;
    bool _has_one_edit_candidate = false;
    bool _has_multi_edit_candidate = false;
    uint64_t _insert_index = 0;
    uint64_t _linker_combination_index = 0;
    uint64_t _cell_index = 0;
    std::array<uint64_t, 3> _cell_key_indices{0, 0, 0};
    std::string_view _umi;

private:
    bool _part1_hash_table_candidates(const InsertCombinations& sources, std::string_view read);
    bool _part2_hash_table_candidates(std::string_view read);
    bool _part3_hash_table_candidates(std::string_view read);
    bool _partHashTableCandidates(size_t part, const OffsetCombinations& sources, std::string_view read);

    bool _part1_string_compare_candidates(const InsertCombinations& sources, std::string_view read);
    bool _part2_string_compare_candidates(std::string_view read);
    bool _part3_string_compare_candidates(std::string_view read);
    bool _partStringCompareCandidates(size_t part, const OffsetCombinations& sources, std::string_view read);
    // A copy of the offsets at which part 2 or 3 is looked for (created empty when absent).
    OffsetCombinations _sourcesOfPart(size_t part);
};

// Indices 0..n-1 ordered by ascending value, equal values in ascending index order.
template <typename T>
std::vector<size_t> argsort(const std::vector<T>& values);
