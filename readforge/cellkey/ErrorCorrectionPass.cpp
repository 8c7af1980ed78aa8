// Pass 3: candidates from the neighbourhood tables and the probabilistic call.
#include <cmath>
#include <limits>
#include <set>

#include "Annotator.h"
#include "CellKeyCallerSupport.h"
#include "Constants.h"
#include "DnaCode.h"
#include "Levenshtein.h"

using namespace cellkey_detail;

// Collects pass-3 candidates of one part into _candidate_cell_keys[partKey], keyed by offset and
// then linker combination. It returns whether that part has any entry, including entries left by
// earlier passes. getFastCollectData waits for the neighbourhood tables, so the first call can
// block until their background build ends, and it rethrows a failure of that build.
bool CellKeyCaller::_partStringCompareCandidates(size_t part, const OffsetCombinations& sources,
                                                 std::string_view read) {
    const BeadSettings& beads = _annotator.getBeadSettings();
    const NeighbourhoodTable& neighbourhood = _annotator.getCellKeyHashTables().getFastCollectData(part);
    const std::string& partKey = PART_KEYS[part - 1];
    const Range& cellLabelRange = beads._cell_label_ranges.at(part - 1);
    const bool extendEnds = beads._bead_version == STRING_BEAD_VERSION_V1;
    std::vector<uint16_t> labels;
    std::vector<uint16_t> found;
    for (const auto& [key, combinations] : sources) {
        bool labelsBuilt = false;
        labels.clear();
        for (uint64_t j : combinations) {
            // A combination that already has candidates at this offset is not looked up again, so
            // the candidates it has are kept as they are.
            auto partIt = _candidate_cell_keys.find(partKey);
            if (partIt != _candidate_cell_keys.end()) {
                auto keyIt = partIt->second.find(key);
                if (keyIt != partIt->second.end() && keyIt->second.count(j) != 0) continue;
            }
            // Labels depend only on the offset, not on the combination. The neighbourhood lookups
            // therefore run once per offset, and only when some combination still needs them.
            if (!labelsBuilt) {
                labelsBuilt = true;
                // Part 1 shifts the cell-label range by the length of the insert the key names;
                // parts 2 and 3 shift it by the key itself, which is already an offset.
                const int64_t base =
                    part == 1 ? static_cast<int64_t>(beads._inserts.at(static_cast<size_t>(key)).size()) : key;
                const int64_t start = static_cast<int64_t>(cellLabelRange.start) + base;
                const int64_t end = static_cast<int64_t>(cellLabelRange.end) + base;
                std::set<std::string_view> windows;
                // The windows allow up to two extra leading bases or one fewer. With range 10..19
                // and offset 3 they start at 13, 12, 11 and 14, all ending at 22. The V1 layout
                // adds windows from 13 ending at 23, 24 and 21. The set compares window text, so
                // equal windows are looked up once.
                for (int64_t d : {0, 1, 2, -1}) {
                    windows.insert(signedWindow(read, start - d, end));
                    if (extendEnds) windows.insert(signedWindow(read, start, end + d));
                }
                for (std::string_view text : windows) {
                    found.clear();
                    neighbourhood.appendLabels(encodeDNAStr(text), found);
                    for (uint16_t label : found) {
                        // Labels keep the order in which they were first found, with duplicates
                        // across windows dropped.
                        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
                    }
                }
            }
            for (uint16_t label : labels) {
                // Each label is aligned by the part's own edit calculation, and an empty result
                // drops that label.
                CellKeyCandidates result = part == 1
                                               ? _calculate_part1_editops(read, static_cast<uint64_t>(key), j, label)
                                           : part == 2 ? _calculate_part2_editops(read, key, j, label)
                                                       : _calculate_part3_editops(read, key, j, label);
                if (result.empty()) continue;
                const CellKeyCandidate& candidate = result.front();
                const bool exact = candidate.editOperations.empty();
                // Parts 1 and 2 record, for combination j, the length change plus the same base.
                // For example, part 2 at key 3 with a change of -1 records 2.
                if (part < 3) {
                    const int64_t base =
                        part == 1 ? static_cast<int64_t>(beads._inserts.at(static_cast<size_t>(key)).size()) : key;
                    updateCandidateIndelInfo(_candidate_indel_adjusts[ADJUST_KEYS[part - 1]],
                                             static_cast<int32_t>(candidate.lengthChange + base), j);
                }
                updateCandidateCellKeyInfo(_candidate_cell_keys[partKey], key, j, result);
                // An edit-free match ends the label loop for this combination. Labels after it are
                // not aligned, while earlier labels that had edits stay recorded.
                if (exact) break;
            }
        }
    }
    return _candidate_cell_keys.count(partKey) != 0;
}

// Part-1 sources are keyed by insert index. Indices past the configured inserts are dropped here,
// which keeps the insert lookup in the shared routine in range.
bool CellKeyCaller::_part1_string_compare_candidates(const InsertCombinations& sources, std::string_view read) {
    OffsetCombinations offsets;
    const size_t nInserts = _annotator.getBeadSettings()._inserts.size();
    for (const auto& [insert, combinations] : sources) {
        if (insert < nInserts) offsets[static_cast<int32_t>(insert)] = combinations;
    }
    return _partStringCompareCandidates(1, offsets, read);
}

bool CellKeyCaller::_part2_string_compare_candidates(std::string_view read) {
    return _partStringCompareCandidates(2, _sourcesOfPart(2), read);
}

bool CellKeyCaller::_part3_string_compare_candidates(std::string_view read) {
    return _partStringCompareCandidates(3, _sourcesOfPart(3), read);
}

namespace {

// Adds the edit log-probabilities of the operations to `score`; false when an operation lies outside the
// table, which drops the chain.
bool addEditScores(double& score, const std::vector<Levenshtein::EditOperation>& ops,
                   const std::vector<std::vector<double>>& editTable) {
    // Operation positions must already be region positions, the coordinates the table is indexed
    // by.
    for (const auto& op : ops) {
        const uint64_t row = edit_type_to_index(op.type);
        if (row >= editTable.size() || op.sourcePosition >= editTable[row].size()) return false;
        score += editTable[row][op.sourcePosition];
    }
    return true;
}

}  // namespace

// Calls the three labels of a read by chaining part-1, part-2 and part-3 candidates along their
// offsets and keeping the chain with the highest weighted log-probability. The call fields change
// only when some chain reaches the threshold.
void CellKeyCaller::callCellKeysWithErrorCorrection(std::string_view read) {
    const CellKeyHashTables& tables = _annotator.getCellKeyHashTables();
    const auto& windows2 = tables.getRangeCellKey(CellKeyHashTables::PERFECT, 2);
    const auto& windows3 = tables.getRangeCellKey(CellKeyHashTables::PERFECT, 3);
    // The || chain stops at the first part with no candidates, so later parts are not collected
    // for that read.
    if (!_part1_string_compare_candidates(_potential_insert_linker_combinations, read) ||
        !_part2_string_compare_candidates(read) || !_part3_string_compare_candidates(read)) {
        gCellKeyCallerLogger.debug("Failed to create the candidate hash tables.");
        return;
    }
    const OffsetCandidates& part1 = _candidate_cell_keys.at(PART_KEYS[0]);
    if (part1.empty()) {
        gCellKeyCallerLogger.debug("No best candidate exists");
        return;
    }
    const ErrorRateTable& rates = _annotator.getErrorRateTable();
    const double threshold = _annotator.getProbabilityValidPartThreshold();
    const auto& cellCounts = _annotator.getCellKeyStatistics()._cell_index_counts;
    double best = -std::numeric_limits<double>::infinity();
    std::array<uint64_t, 3> bestLabels{};
    uint64_t bestCell = 0, bestInsert = 0, bestCombination = 0;
    int64_t bestUmiShift = 0;
    std::vector<Levenshtein::EditOperation> bestOps;
    for (const auto& [insertKey, byCombination] : part1) {
        // Insert keys and combinations beyond the rate table's dimensions are skipped, since its
        // tables are indexed by them.
        if (insertKey < 0 || static_cast<size_t>(insertKey) >= rates._n_inserts) continue;
        const size_t i = static_cast<size_t>(insertKey);
        for (const auto& [j, candidates1] : byCombination) {
            if (j >= rates._n_linker_combinations) continue;
            const auto& editTable = rates._region_edit_log_probabilities[i][j];
            for (const CellKeyCandidate& c1 : candidates1) {
                // Each part's length change moves the next part's offset, and all parts stay on
                // combination j. For example, insert key 2 with a part-1 change of -1 looks for
                // part-2 candidates at offset 1; a part-2 change of +1 then looks for part 3 at
                // offset 2.
                const int64_t offset2 = insertKey + c1.lengthChange;
                const CellKeyCandidates* candidates2 = findCandidates(_candidate_cell_keys, PART_KEYS[1], offset2, j);
                if (candidates2 == nullptr) continue;
                // The region base holds the no-error term of every position, and each edit term
                // adds onto it, so one running sum scores the whole chain.
                double score1 = rates._region_base_log_probabilities[i][j];
                if (!addEditScores(score1, c1.editOperations, editTable)) continue;
                for (const CellKeyCandidate& c2 : *candidates2) {
                    const int64_t offset3 = offset2 + c2.lengthChange;
                    const CellKeyCandidates* candidates3 =
                        findCandidates(_candidate_cell_keys, PART_KEYS[2], offset3, j);
                    if (candidates3 == nullptr) continue;
                    // Part-2 and part-3 edit positions are relative to their own window. Shifting
                    // them by that window's start for insert i turns them into region positions.
                    const auto ops2 =
                        shiftedSources(c2.editOperations, static_cast<int64_t>(windows2.at(i).start), false);
                    double score2 = score1;
                    if (!addEditScores(score2, ops2, editTable)) continue;
                    for (const CellKeyCandidate& c3 : *candidates3) {
                        const auto ops3 =
                            shiftedSources(c3.editOperations, static_cast<int64_t>(windows3.at(i).start), false);
                        double score = score2;
                        if (!addEditScores(score, ops3, editTable)) continue;
                        // Written as a negated >= so that a NaN score also fails.
                        if (!(score >= threshold)) continue;
                        const std::array<uint64_t, 3> labels{c1.labelNumber, c2.labelNumber, c3.labelNumber};
                        const uint64_t cell = cellIndexFromLabel(labels, _n_cell_keys);
                        auto count = cellCounts.find(cell);
                        // A cell already counted in the statistics gets the log of its count
                        // added. A score of -12 with a count of 20 becomes about -9.0, while a
                        // count of 1 adds nothing.
                        const double weighted =
                            count == cellCounts.end() ? score : score + std::log(static_cast<double>(count->second));
                        // Strict > keeps the first chain reached among equal scores.
                        if (weighted > best) {
                            best = weighted;
                            bestLabels = labels;
                            bestCell = cell;
                            bestInsert = i;
                            bestCombination = j;
                            // The UMI shift is the offset after part 3. With the offsets above and
                            // a part-3 change of 0 it is 2, and both ends of the UMI range move by
                            // it.
                            bestUmiShift = offset3 + c3.lengthChange;
                            bestOps = c1.editOperations;
                            bestOps.insert(bestOps.end(), ops2.begin(), ops2.end());
                            bestOps.insert(bestOps.end(), ops3.begin(), ops3.end());
                        }
                    }
                }
            }
        }
    }
    // best stays at minus infinity when no chain passed, and the read is then left uncalled.
    if (best == -std::numeric_limits<double>::infinity()) {
        gCellKeyCallerLogger.debug("No best candidate exists");
        return;
    }
    _cell_key_indices = bestLabels;
    _cell_index = bestCell;
    _insert_index = bestInsert;
    _linker_combination_index = bestCombination;
    _edit_operations = std::move(bestOps);
    _umi = substring(read, shifted(_annotator.getBeadSettings()._umi_range, bestUmiShift, bestUmiShift));
    _is_cell_key_called = true;
}
