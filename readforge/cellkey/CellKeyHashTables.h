#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "BeadSettings.h"
#include "CellKeyCandidate.h"
#include "NeighbourhoodTable.h"
#include "Range.h"

// Every lookup structure of the cell-label passes for one library: exact and one-edit dictionaries with the
// read windows looked up in them, the three-edit neighbourhood tables, the per-part locations, expected
// sequences and thresholds of the edit calculations, and the fast-check thresholds. Read-only once built.
class CellKeyHashTables {
public:
    enum CellKeyType : int32_t { PERFECT = 0, ONE_SUBSTITUTE = 1, ONE_INSERT = 2, ONE_DELETE = 3 };

    // Hash of a key or of a read window, so that windows are looked up without making strings of them.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    using Dictionary = std::unordered_map<std::string, CellKeyCandidates, KeyHash, std::equal_to<>>;
    using SequenceTable = std::vector<std::vector<std::string>>;
    // windows, thresholds, expected sequences [insert][linker combination][label], spans
    using Part1Data =
        std::tuple<std::vector<Range>, std::vector<size_t>, std::vector<SequenceTable>, std::vector<size_t>>;
    // windows, threshold, expected sequences [linker combination][label], span, span start, span end
    using Part2Data = std::tuple<std::vector<Range>, size_t, SequenceTable, size_t, size_t, size_t>;
    // windows, threshold, expected sequences [linker combination][label], span, span start
    using Part3Data = std::tuple<std::vector<Range>, size_t, SequenceTable, size_t, size_t>;

    // Builds the dictionaries. The neighbourhood tables, which only the third pass reads, are built with
    // `nThreads` threads in the background from the first call of prepareNeighbourhoodTables (the first read that
    // the exact lookup cannot call) or of getFastCollectData, which waits for them and rethrows a failure of
    // their build. A run whose reads all have exact labels never builds them.
    CellKeyHashTables(const BeadSettings& beadSettings, size_t nThreads);
    ~CellKeyHashTables();
    CellKeyHashTables(const CellKeyHashTables&) = delete;
    CellKeyHashTables& operator=(const CellKeyHashTables&) = delete;

    const std::vector<Range>& getRangeCellKey(CellKeyType type, size_t part) const;
    const std::vector<Dictionary>& getDictionaryCellKey(CellKeyType type, size_t part, size_t subIndex) const;
    const Part1Data& getPart1LDCalculationData() const { return _part1_LD_calculation_data; }
    const Part2Data& getPart2LDCalculationData() const { return _part2_LD_calculation_data; }
    const Part3Data& getPart3LDCalculationData() const { return _part3_LD_calculation_data; }
    const std::vector<std::vector<size_t>>& getFastCheckInsertLinkerDistanceThresholds() const {
        return _fast_check_insert_linker_distance_thresholds;
    }
    // Starts building the neighbourhood tables in the background unless that has begun; returns at once.
    void prepareNeighbourhoodTables() const;
    // The neighbourhood table of part 1, 2 or 3, once built.
    const NeighbourhoodTable& getFastCollectData(size_t part) const;
    size_t neighbourhoodMemoryBytes() const;

    size_t _k = 3;
    NeighbourhoodTable _fast_collect_part1_data;
    NeighbourhoodTable _fast_collect_part2_data;
    NeighbourhoodTable _fast_collect_part3_data;

private:
    void _initialize_part1_locations_and_sequences_for_editops();
    void _initialize_part2_locations_and_sequences_for_editops();
    void _initialize_part3_locations_and_sequences_for_editops();
    void _construct_cell_key_1_hash_table();
    void _construct_cell_key_2_hash_table();
    void _construct_cell_key_3_hash_table();
    void _initialize_fast_check_insert_linker_distance_thresholds();
    void _initialize_fast_collect_data(size_t part, size_t nTasks);
    void _build_neighbourhood_tables();
    void _await_neighbourhood_tables() const;

    const BeadSettings& _bead_settings;
    size_t _n_threads;
    Part1Data _part1_LD_calculation_data;
    Part2Data _part2_LD_calculation_data;
    Part3Data _part3_LD_calculation_data;
    std::vector<Range> _part1_ranges, _part2_ranges, _part3_ranges;
    std::vector<Range> _part1_one_insert_ranges, _part2_one_insert_ranges, _part3_one_insert_ranges;
    std::vector<Range> _part1_one_delete_ranges, _part2_one_delete_ranges, _part3_one_delete_ranges;
    std::vector<std::vector<Dictionary>> _part1_perfect_dictionaries;
    std::vector<Dictionary> _part2_perfect_dictionaries, _part3_perfect_dictionaries;
    std::vector<std::vector<Dictionary>> _part1_one_substitute_dictionaries;
    std::vector<Dictionary> _part2_one_substitute_dictionaries, _part3_one_substitute_dictionaries;
    std::vector<std::vector<Dictionary>> _part1_one_delete_dictionaries;
    std::vector<Dictionary> _part2_one_delete_dictionaries, _part3_one_delete_dictionaries;
    std::vector<std::vector<Dictionary>> _part1_one_insert_dictionaries;
    std::vector<Dictionary> _part2_one_insert_dictionaries, _part3_one_insert_dictionaries;
    std::vector<std::vector<size_t>> _fast_check_insert_linker_distance_thresholds;
    mutable std::thread _neighbourhoodBuilder;
    mutable std::once_flag _neighbourhoodStarted;
    mutable std::once_flag _neighbourhoodJoined;
    mutable std::exception_ptr _neighbourhoodFailure;
};

// Fills out[j][m] with make(j, keys[m]) for j below n.
void generateKeySequences(std::vector<std::vector<std::string>>& out, size_t n, const std::vector<std::string>& keys,
                          const std::function<std::string(size_t, const std::string&)>& make);
