/*
 * Calls a cell label and UMI for each read pair in up to three passes and keeps the statistics
 * that later tune the error model. Pass 1 looks for exact label matches, pass 2 uses the one-edit
 * hash tables and counts edits, and pass 3 restores the pass-2 caller state from the read name and
 * calls with error correction. Each worker passes its own CellKeyStatistics, built by
 * makeStatistics, and merges it into the shared totals with updateStatistics under the mutex.
 * After merging, filterInsertLinkerCombinations and updateLogProbabilityTables work on those
 * totals, and getProbabilityValidPartThreshold reads the merged valid-pair count.
 */
#include "Annotator.h"

#include <cmath>
#include <stdexcept>

#include "Constants.h"
#include "ReadNameAnnotation.h"

// Both loggers are defined in other translation units; one of them, gCellKeyCallerLogger, is
// defined in CellKeyCaller.cpp.
extern Logger gCellKeyCallerLogger;
extern Logger gErrorRateTableLogger;

// One call sets the same level on both loggers.
void set_cellkey_log_level(Logger::Level level) {
    gCellKeyCallerLogger.level = level;
    gErrorRateTableLogger.level = level;
}

namespace {

// Unless the assay is ATAC, a UMI is exactly 8 bases of "ATCGatcg".
bool isValidUmi(std::string_view umi) {
    if (umi.size() != 8) return false;
    for (char c : umi) {
        switch (c) {
            case 'A':
            case 'T':
            case 'C':
            case 'G':
            case 'a':
            case 't':
            case 'c':
            case 'g':
                break;
            default:
                return false;
        }
    }
    return true;
}

// Truncates the name in place at the first space or slash, so "read7/2 extra" becomes "read7". A
// name with neither character is left unchanged.
void cutReadName(std::string& name) {
    const size_t cut = name.find_first_of(" /");
    if (cut != std::string::npos) name.erase(cut);
}

// Has no effect unless a label was called. A call counts as perfect only when it has no edit
// operations. The one- and two-edit tables and the error counts are left alone; _pass2 updates
// those itself.
void updateCounts(CellKeyStatistics& statistics, const CellKeyCaller& caller) {
    if (!caller._is_cell_key_called) return;
    ++statistics._n_called;
    ++statistics._calls[caller._insert_index][caller._linker_combination_index];
    if (caller._edit_operations.empty()) {
        ++statistics._perfect_calls[caller._insert_index][caller._linker_combination_index];
    }
    ++statistics._cell_index_counts[caller._cell_index];
}

// Adds the tables element by element over the rows and columns that both tables have. Cells beyond
// the shorter table's size are ignored rather than resized.
template <typename Table>
void addTable(Table& totals, const Table& thread) {
    for (size_t i = 0; i < totals.size() && i < thread.size(); ++i) {
        for (size_t j = 0; j < totals[i].size() && j < thread[i].size(); ++j) totals[i][j] += thread[i][j];
    }
}

}  // namespace

// Delegates with useVersionBCellIndexing set to true, so cell indices use 384 keys whatever label
// lists the bead version selects.
Annotator::Annotator(const std::string& beadVersion, AssayType assayType, const std::string& indexReadOrientation,
                     size_t nThreads)
    : Annotator(BeadSettings(beadVersion, indexReadOrientation, true), assayType, nThreads) {}

// Members are initialised in declaration order. The hash tables and the error-rate table are built
// from _bead_settings, and the error-rate table is also built from the hash tables, so all of
// these must stay declared in that order.
Annotator::Annotator(BeadSettings beadSettings, AssayType assayType, size_t nThreads)
    : _bead_settings(std::move(beadSettings)),
      _cell_key_hash_tables(_bead_settings, nThreads),
      _cell_key_statistics(_bead_settings._inserts.size(), _bead_settings._linker_combinations.size(),
                           _bead_settings.cellLabelRegionLength()),
      _error_rate_table(_bead_settings, _cell_key_hash_tables),
      _assay_type(assayType) {}

// Uses the same three dimensions as the totals, so addTable and the merge loops in
// updateStatistics cover every cell of a thread's tables.
CellKeyStatistics Annotator::makeStatistics() const {
    return CellKeyStatistics(_bead_settings._inserts.size(), _bead_settings._linker_combinations.size(),
                             _bead_settings.cellLabelRegionLength());
}

// ATAC reads skip the UMI check entirely.
bool Annotator::_umiAccepted(const CellKeyCaller& caller) const {
    return _assay_type == AssayType::ATAC || isValidUmi(caller._umi);
}

// The R2 name is cut before any pass runs, and every call builds a new caller, so no caller state
// carries over between pairs. ATAC calls labels on the index read; other assays use R1. A pass
// number outside 1–3 throws before any statistics change.
size_t Annotator::getCellLabelAndUMI(ReadPairQueueElement& element, size_t pass, CellKeyStatistics& statistics,
                                     bool includeCellKey) const {
    cutReadName(element.r2_name);
    CellKeyCaller caller(*this);
    const std::string_view read = _assay_type == AssayType::ATAC ? std::string_view(element.index_sequence)
                                                                 : std::string_view(element.r1_sequence);
    switch (pass) {
        case 1:
            return _pass1(element, caller, read, statistics, includeCellKey);
        case 2:
            return _pass2(element, caller, read, statistics, includeCellKey);
        case 3:
            return _pass3(element, caller, read, statistics, includeCellKey);
        default:
            throw std::invalid_argument("Pass number must be 1, 2, or 3. All other values are invalid.");
    }
}

// On a miss, the insert/linker combinations that matched part 1 exactly are stored on the element
// so that pass 2 searches only those. If none matched, the stored map is empty and pass 2 falls
// back to every combination.
size_t Annotator::_pass1(ReadPairQueueElement& element, CellKeyCaller& caller, std::string_view read,
                         CellKeyStatistics& statistics, bool includeCellKey) const {
    caller.callPerfectCellKeys(read);
    if (!caller._is_cell_key_called) {
        _cell_key_hash_tables.prepareNeighbourhoodTables();  // the pair may reach the third pass
        element.potential_insert_linker_combinations.clear();
        for (const auto& [insert, combinations] : caller._potential_insert_linker_combinations) {
            element.potential_insert_linker_combinations[insert].assign(combinations.begin(), combinations.end());
        }
        return 3;
    }
    // A called label with a rejected UMI returns 0 before the header is annotated and before
    // anything is counted.
    if (!_umiAccepted(caller)) return 0;
    annotateR2Header(element, includeCellKey, caller);
    updateCounts(statistics, caller);
    return 1;
}

// Seeds the caller with the combinations saved by pass 1, or with all of the bead's combinations
// when none were saved. After the one-edit search, it recomputes candidate combinations from
// linker distances.
size_t Annotator::_pass2(ReadPairQueueElement& element, CellKeyCaller& caller, std::string_view read,
                         CellKeyStatistics& statistics, bool includeCellKey) const {
    caller._potential_insert_linker_combinations.clear();
    const auto& source = element.potential_insert_linker_combinations.empty()
                             ? _bead_settings._insert_linker_combinations
                             : element.potential_insert_linker_combinations;
    for (const auto& [insert, combinations] : source) {
        caller._potential_insert_linker_combinations[insert].assign(combinations.begin(), combinations.end());
    }
    caller.callCellKeysWith1LDHashTables(read);
    caller.getPotentialInsertLinkerCombinations(read);
    if (caller._has_no_insert_linker_combination) ++statistics._n_no_combination;

    if (caller._is_cell_key_called) {
        const size_t i = caller._insert_index;
        const size_t j = caller._linker_combination_index;
        // Edits are tallied by insert, combination, edit type and source position. This happens
        // before the UMI check, so pairs later rejected for their UMI still add to the error
        // counts.
        auto& counts = statistics._error_count_table._counts;
        for (const auto& op : caller._edit_operations) {
            // Positions outside the table are not counted.
            const uint64_t type = edit_type_to_index(op.type);
            if (i < counts.size() && j < counts[i].size() && op.sourcePosition < counts[i][j][type].size()) {
                counts[i][j][type][op.sourcePosition] += 1.0;
            }
        }
        if (!_umiAccepted(caller)) return 0;
        annotateR2Header(element, includeCellKey, caller);
        ++statistics._n_called;
        ++statistics._calls[i][j];
        // Calls with three or more edits are counted only in _calls, not in any per-edit-count
        // table.
        switch (caller._edit_operations.size()) {
            case 0:
                ++statistics._perfect_calls[i][j];
                break;
            case 1:
                ++statistics._one_edit_calls[i][j];
                break;
            case 2:
                ++statistics._two_edit_calls[i][j];
                break;
            default:
                break;
        }
        ++statistics._cell_index_counts[caller._cell_index];
        return 2;
    }

    // The miss counters record which kinds of candidates were seen even though no unique label
    // won.
    if (caller._has_one_edit_candidate) ++statistics._n_pass2_one_edit_misses;
    if (caller._has_multi_edit_candidate) ++statistics._n_pass2_multi_edit_misses;
    // With no plausible insert/linker combination, the pair is dropped as not callable instead of
    // being sent to pass 3.
    if (caller._has_no_insert_linker_combination) return 4;
    // Serialises the caller state in front of the original name; _pass3 splits at the first
    // delimiter to restore it.
    element.r2_name = caller.getIntermediateJSON() + PASS3_DELIM_STR + element.r2_name;
    return 3;
}

size_t Annotator::_pass3(ReadPairQueueElement& element, CellKeyCaller& caller, std::string_view read,
                         CellKeyStatistics& statistics, bool includeCellKey) const {
    // If the delimiter is missing, find returns npos and substr passes the whole name to
    // setFromIntermediateJSON.
    const size_t delimiter = element.r2_name.find(PASS3_DELIM_STR);
    caller.setFromIntermediateJSON(element.r2_name.substr(0, delimiter));
    caller.callCellKeysWithErrorCorrection(read);
    updateCounts(statistics, caller);
    if (!caller._is_cell_key_called) return 4;
    if (!_umiAccepted(caller)) return 0;
    annotateR2Header(element, includeCellKey, caller);
    return 2;
}

// When includeCellKey is false, an empty string is passed in place of the joined label indices.
void Annotator::annotateR2Header(ReadPairQueueElement& element, bool includeCellKey,
                                 const CellKeyCaller& caller) const {
    appendReadNameAnnotation(element.r2_name, includeCellKey ? caller.retCellKeyStr() : std::string(),
                             caller._cell_index, caller._umi, _assay_type == AssayType::ATAC);
}

// Takes the mutex so that concurrent workers do not interleave their additions to the shared
// totals. Each counter and table is added to the totals, and the four-level error-count table is
// summed over the overlap of its dimensions. _low_fraction_combinations is not merged.
void Annotator::updateStatistics(const CellKeyStatistics& statistics) {
    std::lock_guard<std::mutex> lock(_mutex);
    CellKeyStatistics& totals = _cell_key_statistics;
    addTable(totals._one_edit_calls, statistics._one_edit_calls);
    addTable(totals._two_edit_calls, statistics._two_edit_calls);
    addTable(totals._calls, statistics._calls);
    addTable(totals._perfect_calls, statistics._perfect_calls);
    totals._n_pass2_one_edit_misses += statistics._n_pass2_one_edit_misses;
    totals._n_pass2_multi_edit_misses += statistics._n_pass2_multi_edit_misses;
    totals._n_valid_read_pairs += statistics._n_valid_read_pairs;
    totals._n_called += statistics._n_called;
    totals._n_no_combination += statistics._n_no_combination;
    for (const auto& [cell, count] : statistics._cell_index_counts) totals._cell_index_counts[cell] += count;
    auto& counts = totals._error_count_table._counts;
    const auto& threadCounts = statistics._error_count_table._counts;
    for (size_t i = 0; i < counts.size() && i < threadCounts.size(); ++i) {
        for (size_t j = 0; j < counts[i].size() && j < threadCounts[i].size(); ++j) {
            for (size_t t = 0; t < counts[i][j].size() && t < threadCounts[i][j].size(); ++t) {
                for (size_t p = 0; p < counts[i][j][t].size() && p < threadCounts[i][j][t].size(); ++p) {
                    counts[i][j][t][p] += threadCounts[i][j][t][p];
                }
            }
        }
    }
}

// Does nothing when no label was called, which also avoids dividing by zero below. Otherwise it
// clears the totals' error-count table and marks each insert/combination pair that got under 1% of
// all calls. For example, 5 calls out of 1000 gives 0.005 and is flagged; 10 out of 1000 gives
// exactly 0.01 and is not.
void Annotator::filterInsertLinkerCombinations() {
    // Another worker may still be merging its statistics into the totals.
    std::lock_guard<std::mutex> lock(_mutex);
    CellKeyStatistics& totals = _cell_key_statistics;
    if (totals._n_called == 0) return;
    totals._error_count_table.clear();
    totals._low_fraction_combinations.assign(totals._n_inserts, std::vector<bool>(totals._n_linker_combinations));
    for (size_t i = 0; i < totals._n_inserts; ++i) {
        for (size_t j = 0; j < totals._n_linker_combinations; ++j) {
            totals._low_fraction_combinations[i][j] =
                static_cast<double>(totals._calls[i][j]) / static_cast<double>(totals._n_called) < 0.01;
        }
    }
}

// Copies the merged error counts into the error-rate table before recomputing its log-probability
// tables. No lock is taken here.
void Annotator::updateLogProbabilityTables(unsigned int seed) {
    _error_rate_table._error_counts = _cell_key_statistics._error_count_table._counts;
    _error_rate_table.updateLogProbabilityTables(_cell_key_statistics, seed);
}

// Returns log p, where p = 1 − 2^(−1/N) and N is the number of valid read pairs; with that p, N
// independent trials give a one-half chance of at least one event. For example, N = 1 gives p =
// 0.5 and a threshold of about −0.693. N = 0 returns 0.0.
double Annotator::getProbabilityValidPartThreshold() const {
    const double validReadPairs = static_cast<double>(_cell_key_statistics._n_valid_read_pairs);
    if (validReadPairs == 0.0) return 0.0;
    return std::log(1.0 - std::exp(-std::log(2.0) / validReadPairs));
}
