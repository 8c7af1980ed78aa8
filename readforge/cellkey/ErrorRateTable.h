#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "BeadSettings.h"
#include "CellKeyHashTables.h"
#include "CellKeyStatistics.h"
#include "LevenshteinTypes.h"

// Per-position error rates of the cell-label region, fitted per insert/linker combination to the counts of
// passes 1 and 2 by a seeded random search, and turned into log-probability tables for pass 3.
class ErrorRateTable {
public:
    using Table2 = std::vector<std::vector<double>>;
    using Table3 = std::vector<std::vector<std::vector<double>>>;
    using Table4 = std::vector<Table3>;

    ErrorRateTable(const BeadSettings& beadSettings, const CellKeyHashTables& cellKeyHashTables);
    ErrorRateTable(const ErrorRateTable&) = delete;
    ErrorRateTable& operator=(const ErrorRateTable&) = delete;

    void updateLogProbabilityTables(CellKeyStatistics& statistics, unsigned int seed);
    void estimateFinalErrorRate(CellKeyStatistics& statistics, unsigned int seed);
    // Log-probability of a part with the given edit operations for linker combination j and insert i
    // (i matters for part 1 only); minus infinity when an operation lies outside the part's table.
    double getPartProbability(unsigned long part, const std::vector<Levenshtein::EditOperation>& ops, unsigned long j,
                              unsigned long i) const;

    std::pair<double, double> _estimateNumberValidReadsAndErrorRate(const std::vector<double>& v, double R, double P,
                                                                    double E1, double E2, uint64_t n, uint64_t i,
                                                                    std::mt19937& generator) const;
    double _get1ErrorReadCount(const std::vector<double>& w, double N, uint64_t n) const;
    double _get2ErrorReadCount(const std::vector<double>& w, double N, uint64_t n, uint64_t i) const;

    // Region length of insert i: end of the third cell-label range plus the insert's length.
    uint64_t regionLength(uint64_t i) const;

    const BeadSettings& _bead_settings;
    const CellKeyHashTables& _cell_key_hash_tables;
    uint64_t _n_inserts;
    uint64_t _n_linker_combinations;
    Table4 _error_counts;
    Table4 _error_read_estimates;
    Table2 _region_base_log_probabilities;
    Table2 _part1_base_log_probabilities;
    std::vector<double> _part2_base_log_probabilities;
    std::vector<double> _part3_base_log_probabilities;
    Table4 _region_edit_log_probabilities;
    Table3 _part2_edit_log_probabilities;
    Table3 _part3_edit_log_probabilities;
    Table2 _valid_read_estimates;
    // A combination whose fit gave no usable number of valid reads (no calls): every log-probability of it
    // is minus infinity, so pass 3 never calls through it.
    std::vector<std::vector<bool>> _invalid_combinations;

private:
    double _loss(const std::vector<double>& v, double f, double N, double P, double E1, double E2, uint64_t n,
                 uint64_t i) const;
    void _fillLogProbabilities(uint64_t i, uint64_t j);
    void _markInvalid(uint64_t i, uint64_t j);
};

// Draws of the search, written out so that they do not depend on the standard library's distributions:
// a 53-bit canonical uniform from two 32-bit outputs, and the second value of a polar-method pair.
double canonicalUniform(std::mt19937& generator);
double polarNormal(std::mt19937& generator);
