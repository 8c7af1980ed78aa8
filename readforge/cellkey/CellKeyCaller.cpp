/*
 * Calls one read's cell label for the Annotator, holding all per-read candidate state.
 * callPerfectCellKeys does exact dictionary lookups per insert and combination.
 * callCellKeysWith1LDHashTables chains one-edit candidates from part 1 to part 3, passing each
 * part's length change on as the next part's offset, and keeps a unique minimum-edit label.
 * getPotentialInsertLinkerCombinations ranks insert/linker combinations by edit distance and adds
 * the closest ones to the potential-combination map. The called indices, UMI, edits and flags are
 * read afterwards by Annotator.
 */
#include "CellKeyCaller.h"

#include <algorithm>
#include <numeric>

#include "Annotator.h"
#include "CellKeyCallerSupport.h"
#include "Levenshtein.h"
#include "Logger.h"
#include "Util.h"

Logger gCellKeyCallerLogger("CellKeyCaller:", "", Logger::WARNING, Logger::CUSTOM, LOGGER_TIME_FORMAT);

using namespace cellkey_detail;

// Stable sort, so equal values keep their original index order;
// getPotentialInsertLinkerCombinations relies on this to visit ties by first occurrence.
template <typename T>
std::vector<size_t> argsort(const std::vector<T>& values) {
    std::vector<size_t> indices(values.size());
    std::iota(indices.begin(), indices.end(), 0);
    std::stable_sort(indices.begin(), indices.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    return indices;
}
// Explicit instantiations for the two element types used in this file.
template std::vector<size_t> argsort<uint64_t>(const std::vector<uint64_t>&);
template std::vector<size_t> argsort<double>(const std::vector<double>&);

CellKeyCaller::CellKeyCaller(const Annotator& annotator)
    : _annotator(annotator), _n_cell_keys(annotator.getBeadSettings()._n_cell_keys) {}

// Joins the three label indices with "-" between them.
std::string CellKeyCaller::retCellKeyStr() const {
    return join(std::vector<uint64_t>(_cell_key_indices.begin(), _cell_key_indices.end()), "-");
}

// ---- Pass 1 -----------------------------------------------------------------------------------

void CellKeyCaller::callPerfectCellKeys(std::string_view read) {
    // Each insert has its own part-1 dictionary and windows. Parts 2 and 3 use one dictionary set
    // for all inserts, with windows taken at the insert's own ranges. The first insert, then the
    // first combination, whose three parts all match exactly wins, using the first candidate
    // stored for each window.
    const BeadSettings& beads = _annotator.getBeadSettings();
    const CellKeyHashTables& tables = _annotator.getCellKeyHashTables();
    const auto& ranges1 = tables.getRangeCellKey(CellKeyHashTables::PERFECT, 1);
    const auto& ranges2 = tables.getRangeCellKey(CellKeyHashTables::PERFECT, 2);
    const auto& ranges3 = tables.getRangeCellKey(CellKeyHashTables::PERFECT, 3);
    const auto& dictionaries2 = tables.getDictionaryCellKey(CellKeyHashTables::PERFECT, 2, ANY_SUB_INDEX);
    const auto& dictionaries3 = tables.getDictionaryCellKey(CellKeyHashTables::PERFECT, 3, ANY_SUB_INDEX);
    const size_t nCombinations = beads._linker_combinations.size();
    for (uint64_t i = 0; i < beads._inserts.size(); ++i) {
        const std::string_view window1 = substring(read, ranges1[i]);
        const std::string_view window2 = substring(read, ranges2[i]);
        const std::string_view window3 = substring(read, ranges3[i]);
        const auto& dictionaries1 = tables.getDictionaryCellKey(CellKeyHashTables::PERFECT, 1, i);
        for (uint64_t j = 0; j < nCombinations; ++j) {
            const CellKeyCandidates* part1 = lookup(dictionaries1, j, window1);
            if (part1 == nullptr) continue;
            // Recorded as soon as part 1 matches, even if parts 2 or 3 then fail, so pass 2 can
            // narrow its search to these combinations.
            updatePotentialInsertLinkerCombinations(_potential_insert_linker_combinations, i, j);
            const CellKeyCandidates* part2 = lookup(dictionaries2, j, window2);
            if (part2 == nullptr) continue;
            const CellKeyCandidates* part3 = lookup(dictionaries3, j, window3);
            if (part3 == nullptr) continue;
            _cell_key_indices = {part1->front().labelNumber, part2->front().labelNumber, part3->front().labelNumber};
            _cell_index = cellIndexFromLabel(_cell_key_indices, _n_cell_keys);
            _insert_index = i;
            _linker_combination_index = j;
            // The UMI range is shifted by the insert index at both ends; a longer insert moves the
            // UMI further along the read.
            _umi = substring(read, shifted(beads._umi_range, static_cast<int64_t>(i), static_cast<int64_t>(i)));
            _is_cell_key_called = true;
            return;
        }
    }
}

// ---- Fast check of insert/linker combinations ------------------------------------------------

void CellKeyCaller::getPotentialInsertLinkerCombinations(std::string_view read) {
    // A combination whose summed distance exceeds its threshold is scored as its full expected
    // length with ratio 1.0, which marks it as a non-match.
    const BeadSettings& beads = _annotator.getBeadSettings();
    const auto& thresholds = _annotator.getCellKeyHashTables().getFastCheckInsertLinkerDistanceThresholds();
    const Range& linker1Range = beads._linker_ranges.at(0);
    const Range& linker2Range = beads._linker_ranges.at(1);
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    std::vector<uint64_t> distances;
    std::vector<double> ratios;
    for (const auto& [i, combinations] : beads._insert_linker_combinations) {
        for (uint64_t j : combinations) {
            const auto& [linker1, linker2] = beads._linker_combinations.at(j);
            const int64_t shift = static_cast<int64_t>(i);
            const uint64_t d = Levenshtein::distance(beads._inserts.at(i), substring(read, Range{0, i, 1})) +
                               Levenshtein::distance(linker1, substring(read, shifted(linker1Range, shift, shift))) +
                               Levenshtein::distance(linker2, substring(read, shifted(linker2Range, shift, shift)));
            const uint64_t expectedLength = linker1.size() + linker2.size() + i;
            pairs.emplace_back(i, j);
            if (d > thresholds.at(i).at(j)) {
                distances.push_back(expectedLength);
                ratios.push_back(1.0);
            } else {
                distances.push_back(d);
                ratios.push_back(static_cast<double>(d) / static_cast<double>(expectedLength));
            }
        }
    }
    // No combinations at all, or every combination a non-match, means the read has no
    // insert/linker combination.
    if (pairs.empty()) {
        _has_no_insert_linker_combination = true;
        return;
    }
    const std::vector<size_t> byDistance = argsort(distances);
    const std::vector<size_t> byRatio = argsort(ratios);
    const double bestRatio = ratios[byRatio[0]];
    if (bestRatio == 1.0) {
        _has_no_insert_linker_combination = true;
        return;
    }
    const uint64_t smallest = distances[byDistance[0]];
    // Distances within one of the smallest are kept, but only exact matches when the best is 0.
    // For example, best 2 keeps distances 2 and 3; best 0 keeps only 0.
    const uint64_t limit = smallest == 0 ? 0 : smallest + 1;
    std::vector<size_t> selected;
    auto select = [&](size_t index) {
        if (std::find(selected.begin(), selected.end(), index) == selected.end()) selected.push_back(index);
    };
    for (size_t index : byDistance) {
        if (distances[index] <= limit) select(index);
    }
    // Also keeps every combination tied for the best ratio and every one tied for the second-best
    // ratio, unless the second-best is the non-match ratio 1.0. Indices already chosen by distance
    // are not added twice.
    double secondRatio = -1.0;
    for (size_t index : byRatio) {
        const double ratio = ratios[index];
        if (ratio == bestRatio) {
            select(index);
        } else if (secondRatio == -1.0) {
            if (ratio == 1.0) break;
            secondRatio = ratio;
            select(index);
        } else if (ratio == secondRatio) {
            select(index);
        } else {
            break;
        }
    }
    for (size_t index : selected) {
        updatePotentialInsertLinkerCombinations(_potential_insert_linker_combinations, pairs[index].first,
                                                pairs[index].second);
    }
}

// ---- Pass 2 -----------------------------------------------------------------------------------

bool CellKeyCaller::_partHashTableCandidates(size_t part, const OffsetCombinations& sources, std::string_view read) {
    using Type = CellKeyHashTables::CellKeyType;
    // Part 1 windows are indexed by the insert offset itself. Parts 2 and 3 shift the first range
    // of each type by the offset at both ends.
    const CellKeyHashTables& tables = _annotator.getCellKeyHashTables();
    const std::string& partKey = PART_KEYS[part - 1];
    auto window = [&](Type type, int32_t offset) {
        if (part == 1) return substring(read, tables.getRangeCellKey(type, 1).at(static_cast<size_t>(offset)));
        return substring(read, shifted(tables.getRangeCellKey(type, part).at(0), offset, offset));
    };
    auto dictionaries = [&](Type type, int32_t offset) -> const std::vector<CellKeyHashTables::Dictionary>& {
        return tables.getDictionaryCellKey(type, part, part == 1 ? static_cast<size_t>(offset) : ANY_SUB_INDEX);
    };
    // For parts 1 and 2, the next part's offset is this offset plus the length change. Part 1 also
    // adds the combination to the potential-combination map.
    auto record = [&](int32_t offset, uint64_t combination, int64_t lengthChange, const CellKeyCandidates& found) {
        if (part < 3) {
            updateCandidateIndelInfo(_candidate_indel_adjusts[ADJUST_KEYS[part - 1]],
                                     static_cast<int32_t>(offset + lengthChange), combination);
        }
        updateCandidateCellKeyInfo(_candidate_cell_keys[partKey], offset, combination, found);
        if (part == 1) {
            updatePotentialInsertLinkerCombinations(_potential_insert_linker_combinations,
                                                    static_cast<uint64_t>(offset), combination);
        }
    };
    for (const auto& [offset, combinations] : sources) {
        // Part-1 offsets that are not valid insert indices are skipped.
        if (part == 1 &&
            (offset < 0 || static_cast<size_t>(offset) >= tables.getRangeCellKey(Type::PERFECT, 1).size())) {
            continue;
        }
        const std::string_view exactWindow = window(Type::PERFECT, offset);
        std::string_view deleteWindow, insertWindow;
        bool deleteCut = false, insertCut = false;
        for (uint64_t j : combinations) {
            // An exact hit skips the one-edit tables for that combination. Otherwise the
            // substitution, deletion (−1) and insertion (+1) lookups are all tried. The delete and
            // insert windows are cut once per offset and reused across combinations.
            if (const CellKeyCandidates* hit = lookup(dictionaries(Type::PERFECT, offset), j, exactWindow)) {
                record(offset, j, 0, *hit);
                continue;
            }
            if (const CellKeyCandidates* hit = lookup(dictionaries(Type::ONE_SUBSTITUTE, offset), j, exactWindow)) {
                record(offset, j, 0, *hit);
            }
            if (!deleteCut) deleteWindow = window(Type::ONE_DELETE, offset), deleteCut = true;
            if (const CellKeyCandidates* hit = lookup(dictionaries(Type::ONE_DELETE, offset), j, deleteWindow)) {
                record(offset, j, -1, *hit);
            }
            if (!insertCut) insertWindow = window(Type::ONE_INSERT, offset), insertCut = true;
            if (const CellKeyCandidates* hit = lookup(dictionaries(Type::ONE_INSERT, offset), j, insertWindow)) {
                record(offset, j, 1, *hit);
            }
        }
    }
    // True if this part has ever recorded a candidate on this caller, not only during this call.
    return _candidate_cell_keys.count(partKey) != 0;
}

bool CellKeyCaller::_part1_hash_table_candidates(const InsertCombinations& sources, std::string_view read) {
    OffsetCombinations offsets;
    // Insert indices become the signed offsets that _partHashTableCandidates uses for part-1
    // windows.
    for (const auto& [insert, combinations] : sources) offsets[static_cast<int32_t>(insert)] = combinations;
    return _partHashTableCandidates(1, offsets, read);
}

CellKeyCaller::OffsetCombinations CellKeyCaller::_sourcesOfPart(size_t part) {
    // Part 2 reads the offsets written by part 1, and part 3 reads those written by part 2. The
    // map is returned by value, so later recording does not change it during iteration.
    return _candidate_indel_adjusts[ADJUST_KEYS[part - 2]];
}

bool CellKeyCaller::_part2_hash_table_candidates(std::string_view read) {
    return _partHashTableCandidates(2, _sourcesOfPart(2), read);
}

bool CellKeyCaller::_part3_hash_table_candidates(std::string_view read) {
    return _partHashTableCandidates(3, _sourcesOfPart(3), read);
}

void CellKeyCaller::callCellKeysWith1LDHashTables(std::string_view read) {
    // Copied because the part-1 search adds to _potential_insert_linker_combinations while the
    // source map is being iterated. The short-circuit means part 2 runs only if part 1 found
    // candidates, and part 3 only if part 2 did.
    const InsertCombinations sources = _potential_insert_linker_combinations;
    if (!_part1_hash_table_candidates(sources, read) || !_part2_hash_table_candidates(read) ||
        !_part3_hash_table_candidates(read)) {
        gCellKeyCallerLogger.debug("Failed to create the candidate hash tables.");
        return;
    }
    struct Best {
        std::array<uint64_t, 3> labels{};
        int32_t insert = 0;
        uint64_t combination = 0;
        int64_t finalOffset = 0;
        const CellKeyCandidate* parts[3] = {nullptr, nullptr, nullptr};
        uint64_t cell = 0;
    } best;
    // Total edits across the three parts decide the winner. A strictly lower total replaces the
    // best and makes it unique; an equal total keeps uniqueness only if it gives the same cell
    // index. The first chain found at the winning total is kept.
    uint64_t bestTotal = 99;
    bool unique = false;
    for (const auto& [offset1, byCombination] : _candidate_cell_keys.at(PART_KEYS[0])) {
        for (const auto& [j, candidates1] : byCombination) {
            for (const CellKeyCandidate& c1 : candidates1) {
                // Each part's length change moves the next part's window. For example, a part-1
                // deletion at offset 2 looks for part 2 at offset 1.
                const int64_t offset2 = offset1 + c1.lengthChange;
                const CellKeyCandidates* candidates2 = findCandidates(_candidate_cell_keys, PART_KEYS[1], offset2, j);
                if (candidates2 == nullptr) continue;
                for (const CellKeyCandidate& c2 : *candidates2) {
                    const int64_t offset3 = offset2 + c2.lengthChange;
                    const CellKeyCandidates* candidates3 =
                        findCandidates(_candidate_cell_keys, PART_KEYS[2], offset3, j);
                    if (candidates3 == nullptr) continue;
                    for (const CellKeyCandidate& c3 : *candidates3) {
                        const std::array<uint64_t, 3> labels{c1.labelNumber, c2.labelNumber, c3.labelNumber};
                        const uint64_t cell = cellIndexFromLabel(labels, _n_cell_keys);
                        const uint64_t total =
                            c1.editOperations.size() + c2.editOperations.size() + c3.editOperations.size();
                        // A chain with exactly one edit sets _has_one_edit_candidate; any other
                        // total sets _has_multi_edit_candidate. Both can end up set for one read.
                        if (total == 1) {
                            _has_one_edit_candidate = true;
                        } else {
                            _has_multi_edit_candidate = true;
                        }
                        if (total < bestTotal) {
                            bestTotal = total;
                            // The stored pointers refer into _candidate_cell_keys, which is not
                            // modified while the best chain is chosen and read.
                            best = Best{labels, offset1, j, offset3 + c3.lengthChange, {&c1, &c2, &c3}, cell};
                            unique = true;
                        } else if (total == bestTotal) {
                            unique = unique && cell == best.cell;
                        }
                    }
                }
            }
        }
    }
    if (!unique) return;
    const CellKeyHashTables& tables = _annotator.getCellKeyHashTables();
    const size_t insert = static_cast<size_t>(best.insert);
    const int64_t start2 = static_cast<int64_t>(tables.getRangeCellKey(CellKeyHashTables::PERFECT, 2).at(insert).start);
    const int64_t start3 = static_cast<int64_t>(tables.getRangeCellKey(CellKeyHashTables::PERFECT, 3).at(insert).start);
    _cell_key_indices = best.labels;
    _insert_index = insert;
    _linker_combination_index = best.combination;
    _cell_index = best.cell;
    _edit_operations = best.parts[0]->editOperations;
    // Part-2 and part-3 edits are shifted by the start of that part's exact range for the chosen
    // insert. This puts all edits on one position scale, which Annotator uses to index the error
    // counts.
    for (const auto& op : shiftedSources(best.parts[1]->editOperations, start2, true)) _edit_operations.push_back(op);
    for (const auto& op : shiftedSources(best.parts[2]->editOperations, start3, true)) _edit_operations.push_back(op);
    // The UMI window is shifted by the offset reached after part 3's length change.
    _umi = substring(read, shifted(_annotator.getBeadSettings()._umi_range, best.finalOffset, best.finalOffset));
    _is_cell_key_called = true;
}
