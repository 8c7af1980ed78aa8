#include "CellKeyCaller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "Annotator.h"
#include "Constants.h"
#include "DnaCode.h"
#include "Levenshtein.h"
#include "Logger.h"
#include "Util.h"

Logger gCellKeyCallerLogger("CellKeyCaller:", "", Logger::WARNING, Logger::LOCAL, LOGGER_TIME_FORMAT);

namespace {

constexpr size_t ANY_SUB_INDEX = std::numeric_limits<size_t>::max();
const std::string PART_KEYS[3] = {"ck1s", "ck2s", "ck3s"};
const std::string ADJUST_KEYS[3] = {"ck1_indel_adjusts", "ck2_indel_adjusts", "ck3_indel_adjusts"};

// A range moved by a signed number of positions; a start moved before the read start wraps around and so
// selects nothing.
Range shifted(const Range& range, int64_t startShift, int64_t endShift) {
    return Range{range.start + static_cast<uint64_t>(startShift), range.end + static_cast<uint64_t>(endShift), 1};
}

// The read between two signed positions; empty when the start lies before the read.
std::string_view signedWindow(std::string_view read, int64_t start, int64_t end) {
    if (start < 0 || end <= start) return {};
    return substring(read, Range{static_cast<uint64_t>(start), static_cast<uint64_t>(end), 1});
}

int64_t lengthChangeOf(const std::vector<Levenshtein::EditOperation>& ops) {
    int64_t change = 0;
    for (const auto& op : ops) {
        if (op.type == Levenshtein::EditType::INSERT) ++change;
        if (op.type == Levenshtein::EditType::DELETE) --change;
    }
    return change;
}

template <typename Key>
void insertSorted(std::map<Key, std::vector<uint64_t>>& map, Key key, uint64_t combination) {
    std::vector<uint64_t>& list = map[key];
    auto it = std::lower_bound(list.begin(), list.end(), combination);
    if (it == list.end() || *it != combination) list.insert(it, combination);
}

void updatePotentialInsertLinkerCombinations(CellKeyCaller::InsertCombinations& map, uint64_t insert,
                                             uint64_t combination) {
    insertSorted(map, insert, combination);
}

void updateCandidateIndelInfo(CellKeyCaller::OffsetCombinations& map, int32_t offset, uint64_t combination) {
    insertSorted(map, offset, combination);
}

void updateCandidateCellKeyInfo(CellKeyCaller::OffsetCandidates& map, int32_t offset, uint64_t combination,
                                const CellKeyCandidates& candidates) {
    CellKeyCandidates& entry = map[offset][combination];
    const bool append = !entry.empty() && !candidates.empty() && !candidates.front().editOperations.empty();
    if (append) {
        entry.insert(entry.end(), candidates.begin(), candidates.end());
    } else {
        entry = candidates;
    }
}

// Lookups that never create entries.
const CellKeyCandidates* findCandidates(const std::map<std::string, CellKeyCaller::OffsetCandidates>& all,
                                        const std::string& part, int64_t offset, uint64_t combination) {
    auto partIt = all.find(part);
    if (partIt == all.end()) return nullptr;
    auto offsetIt = partIt->second.find(static_cast<int32_t>(offset));
    if (offsetIt == partIt->second.end()) return nullptr;
    auto combinationIt = offsetIt->second.find(combination);
    return combinationIt == offsetIt->second.end() ? nullptr : &combinationIt->second;
}

const CellKeyCandidates* lookup(const std::vector<CellKeyHashTables::Dictionary>& dictionaries, uint64_t combination,
                                std::string_view window) {
    if (combination >= dictionaries.size()) return nullptr;
    auto it = dictionaries[combination].find(window);
    return it == dictionaries[combination].end() ? nullptr : &it->second;
}

// Copies of the operations with the shift added to their source positions; with `bothPositions` the
// destination position takes the shifted source position too.
std::vector<Levenshtein::EditOperation> shiftedSources(const std::vector<Levenshtein::EditOperation>& ops,
                                                       int64_t shift, bool bothPositions) {
    std::vector<Levenshtein::EditOperation> result = ops;
    for (auto& op : result) {
        op.sourcePosition += static_cast<uint64_t>(shift);
        if (bothPositions) op.destinationPosition = op.sourcePosition;
    }
    return result;
}

}  // namespace

template <typename T>
std::vector<size_t> argsort(const std::vector<T>& values) {
    std::vector<size_t> indices(values.size());
    std::iota(indices.begin(), indices.end(), 0);
    std::stable_sort(indices.begin(), indices.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    return indices;
}
template std::vector<size_t> argsort<uint64_t>(const std::vector<uint64_t>&);
template std::vector<size_t> argsort<double>(const std::vector<double>&);

CellKeyCaller::CellKeyCaller(const Annotator& annotator)
    : _annotator(annotator), _n_cell_keys(annotator.getBeadSettings()._n_cell_keys) {}

std::string CellKeyCaller::retCellKeyStr() const {
    return join(std::vector<uint64_t>(_cell_key_indices.begin(), _cell_key_indices.end()), "-");
}

// ---- Pass 1 -----------------------------------------------------------------------------------

void CellKeyCaller::callPerfectCellKeys(std::string_view read) {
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
            updatePotentialInsertLinkerCombinations(_potential_insert_linker_combinations, i, j);
            const CellKeyCandidates* part2 = lookup(dictionaries2, j, window2);
            if (part2 == nullptr) continue;
            const CellKeyCandidates* part3 = lookup(dictionaries3, j, window3);
            if (part3 == nullptr) continue;
            _cell_key_indices = {part1->front().labelNumber, part2->front().labelNumber, part3->front().labelNumber};
            _cell_index = cellIndexFromLabel(_cell_key_indices, _n_cell_keys);
            _insert_index = i;
            _linker_combination_index = j;
            _umi = substring(read, shifted(beads._umi_range, static_cast<int64_t>(i), static_cast<int64_t>(i)));
            _is_cell_key_called = true;
            return;
        }
    }
}

// ---- Fast check of insert/linker combinations ------------------------------------------------

void CellKeyCaller::getPotentialInsertLinkerCombinations(std::string_view read) {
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
    const uint64_t limit = smallest == 0 ? 0 : smallest + 1;
    std::vector<size_t> selected;
    auto select = [&](size_t index) {
        if (std::find(selected.begin(), selected.end(), index) == selected.end()) selected.push_back(index);
    };
    for (size_t index : byDistance) {
        if (distances[index] <= limit) select(index);
    }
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
    const CellKeyHashTables& tables = _annotator.getCellKeyHashTables();
    const std::string& partKey = PART_KEYS[part - 1];
    auto window = [&](Type type, int32_t offset) {
        if (part == 1) return substring(read, tables.getRangeCellKey(type, 1).at(static_cast<size_t>(offset)));
        return substring(read, shifted(tables.getRangeCellKey(type, part).at(0), offset, offset));
    };
    auto dictionaries = [&](Type type, int32_t offset) -> const std::vector<CellKeyHashTables::Dictionary>& {
        return tables.getDictionaryCellKey(type, part, part == 1 ? static_cast<size_t>(offset) : ANY_SUB_INDEX);
    };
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
        if (part == 1 &&
            (offset < 0 || static_cast<size_t>(offset) >= tables.getRangeCellKey(Type::PERFECT, 1).size())) {
            continue;
        }
        const std::string_view exactWindow = window(Type::PERFECT, offset);
        std::string_view deleteWindow, insertWindow;
        bool deleteCut = false, insertCut = false;
        for (uint64_t j : combinations) {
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
    return _candidate_cell_keys.count(partKey) != 0;
}

bool CellKeyCaller::_part1_hash_table_candidates(const InsertCombinations& sources, std::string_view read) {
    OffsetCombinations offsets;
    for (const auto& [insert, combinations] : sources) offsets[static_cast<int32_t>(insert)] = combinations;
    return _partHashTableCandidates(1, offsets, read);
}

CellKeyCaller::OffsetCombinations CellKeyCaller::_sourcesOfPart(size_t part) {
    return _candidate_indel_adjusts[ADJUST_KEYS[part - 2]];
}

bool CellKeyCaller::_part2_hash_table_candidates(std::string_view read) {
    return _partHashTableCandidates(2, _sourcesOfPart(2), read);
}

bool CellKeyCaller::_part3_hash_table_candidates(std::string_view read) {
    return _partHashTableCandidates(3, _sourcesOfPart(3), read);
}

void CellKeyCaller::callCellKeysWith1LDHashTables(std::string_view read) {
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
    uint64_t bestTotal = 99;
    bool unique = false;
    for (const auto& [offset1, byCombination] : _candidate_cell_keys.at(PART_KEYS[0])) {
        for (const auto& [j, candidates1] : byCombination) {
            for (const CellKeyCandidate& c1 : candidates1) {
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
                        if (total == 1) {
                            _has_one_edit_candidate = true;
                        } else {
                            _has_multi_edit_candidate = true;
                        }
                        if (total < bestTotal) {
                            bestTotal = total;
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
    for (const auto& op : shiftedSources(best.parts[1]->editOperations, start2, true)) _edit_operations.push_back(op);
    for (const auto& op : shiftedSources(best.parts[2]->editOperations, start3, true)) _edit_operations.push_back(op);
    _umi = substring(read, shifted(_annotator.getBeadSettings()._umi_range, best.finalOffset, best.finalOffset));
    _is_cell_key_called = true;
}

// ---- Pass 3: edit operations of one proposed label ------------------------------------------

namespace {

// Index of the first operation whose source position is at least `start`.
size_t firstFrom(const std::vector<Levenshtein::EditOperation>& ops, uint64_t start) {
    size_t index = 0;
    while (index < ops.size() && ops[index].sourcePosition < start) ++index;
    return index;
}

std::vector<Levenshtein::EditOperation> tailFrom(std::vector<Levenshtein::EditOperation>&& ops, uint64_t start) {
    ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(firstFrom(ops, start)));
    return std::move(ops);
}

void subtractFromSources(std::vector<Levenshtein::EditOperation>& ops, uint64_t start) {
    for (auto& op : ops) op.sourcePosition -= start;
}

bool onlySubstitutions(const std::vector<Levenshtein::EditOperation>& ops) {
    return std::all_of(ops.begin(), ops.end(),
                       [](const auto& op) { return op.type == Levenshtein::EditType::SUBSTITUTE; });
}

}  // namespace

CellKeyCandidates CellKeyCaller::_calculate_part1_editops(std::string_view read, uint64_t insert,
                                                          uint64_t linkerCombination, uint64_t label) const {
    const auto& [windows, thresholds, sequences, spans] = _annotator.getCellKeyHashTables().getPart1LDCalculationData();
    const std::string& expected = sequences.at(insert).at(linkerCombination).at(label - 1);
    std::vector<Levenshtein::EditOperation> ops =
        Levenshtein::editOperations(expected, substring(read, windows.at(insert)));
    const uint64_t spanEnd = spans.at(insert);
    size_t kept = ops.size();
    while (kept > 0 && ops[kept - 1].sourcePosition >= spanEnd) --kept;
    if (kept == 0 || kept > thresholds.at(insert)) return {};
    ops.resize(kept);
    const double score = _annotator.getErrorRateTable().getPartProbability(1, ops, linkerCombination, insert);
    if (!(score >= _annotator.getProbabilityValidPartThreshold())) return {};
    const int64_t change = lengthChangeOf(ops);
    return {CellKeyCandidate{label, std::move(ops), change}};
}

CellKeyCandidates CellKeyCaller::_calculate_part2_editops(std::string_view read, int32_t offset,
                                                          uint64_t linkerCombination, uint64_t label) const {
    const auto& [windows, threshold, sequences, span, spanStart, spanEnd] =
        _annotator.getCellKeyHashTables().getPart2LDCalculationData();
    const std::string& expected = sequences.at(linkerCombination).at(label - 1);
    const std::vector<Levenshtein::EditOperation> ops =
        Levenshtein::editOperations(expected, substring(read, shifted(windows.at(0), offset, offset)));
    if (ops.empty()) return {CellKeyCandidate{label, {}, 0}};
    const size_t first = firstFrom(ops, spanStart);
    size_t last = ops.size();
    while (last > 0 && ops[last - 1].sourcePosition >= spanEnd) --last;
    if (last == 0 || last - first > threshold) return {};
    std::vector<Levenshtein::EditOperation> kept(ops.begin() + static_cast<std::ptrdiff_t>(first),
                                                 ops.begin() + static_cast<std::ptrdiff_t>(last));
    subtractFromSources(kept, spanStart);
    const double score = _annotator.getErrorRateTable().getPartProbability(2, kept, linkerCombination, 0);
    if (!(score >= _annotator.getProbabilityValidPartThreshold())) return {};
    const int64_t change = lengthChangeOf(kept);
    return {CellKeyCandidate{label, std::move(kept), change}};
}

CellKeyCandidates CellKeyCaller::_calculate_part3_editops(std::string_view read, int32_t offset,
                                                          uint64_t linkerCombination, uint64_t label) const {
    const auto& [windows, threshold, sequences, span, spanStart] =
        _annotator.getCellKeyHashTables().getPart3LDCalculationData();
    const std::string& expected = sequences.at(linkerCombination).at(label - 1);
    const Range& window = windows.at(0);
    auto tailAt = [&](int64_t endShift) {
        return tailFrom(
            Levenshtein::editOperations(expected, substring(read, shifted(window, offset, offset + endShift))),
            spanStart);
    };
    const double validPart = _annotator.getProbabilityValidPartThreshold();
    const ErrorRateTable& rates = _annotator.getErrorRateTable();
    const std::vector<Levenshtein::EditOperation> ops =
        Levenshtein::editOperations(expected, substring(read, shifted(window, offset, offset)));
    std::vector<Levenshtein::EditOperation> tail(ops.begin() + static_cast<std::ptrdiff_t>(firstFrom(ops, spanStart)),
                                                 ops.end());
    if (ops.empty() || tail.empty()) return {CellKeyCandidate{label, {}, 0}};
    if (onlySubstitutions(tail)) {
        if (tail.size() >= threshold) return {};
        subtractFromSources(tail, spanStart);
        if (!(rates.getPartProbability(3, tail, linkerCombination, 0) >= validPart)) return {};
        return {CellKeyCandidate{label, std::move(tail), 0}};
    }
    int64_t deletions = 0, insertions = 0;
    for (const auto& op : tail) {
        deletions += op.type == Levenshtein::EditType::DELETE;
        insertions += op.type == Levenshtein::EditType::INSERT;
    }
    size_t best = 99;
    std::vector<Levenshtein::EditOperation> bestList;
    int64_t bestShift = 0;
    for (int64_t s = deletions - 1; s >= -insertions; --s) {
        std::vector<Levenshtein::EditOperation> trial = tailAt(s);
        if (!trial.empty() && trial.back().sourcePosition >= expected.size()) continue;
        if (trial.size() < best) {
            best = trial.size();
            bestList = std::move(trial);
            bestShift = s;
        }
    }
    if (best > threshold) return {};
    subtractFromSources(bestList, spanStart);
    if (!(rates.getPartProbability(3, bestList, linkerCombination, 0) >= validPart)) return {};
    return {CellKeyCandidate{label, std::move(bestList), bestShift}};
}

// ---- Pass 3: candidate collection and the probabilistic call ---------------------------------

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
            auto partIt = _candidate_cell_keys.find(partKey);
            if (partIt != _candidate_cell_keys.end()) {
                auto keyIt = partIt->second.find(key);
                if (keyIt != partIt->second.end() && keyIt->second.count(j) != 0) continue;
            }
            if (!labelsBuilt) {
                labelsBuilt = true;
                const int64_t base =
                    part == 1 ? static_cast<int64_t>(beads._inserts.at(static_cast<size_t>(key)).size()) : key;
                const int64_t start = static_cast<int64_t>(cellLabelRange.start) + base;
                const int64_t end = static_cast<int64_t>(cellLabelRange.end) + base;
                std::set<std::string_view> windows;
                for (int64_t d : {0, 1, 2, -1}) {
                    windows.insert(signedWindow(read, start - d, end));
                    if (extendEnds) windows.insert(signedWindow(read, start, end + d));
                }
                for (std::string_view text : windows) {
                    found.clear();
                    neighbourhood.appendLabels(encodeDNAStr(text), found);
                    for (uint16_t label : found) {
                        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
                    }
                }
            }
            for (uint16_t label : labels) {
                CellKeyCandidates result = part == 1
                                               ? _calculate_part1_editops(read, static_cast<uint64_t>(key), j, label)
                                           : part == 2 ? _calculate_part2_editops(read, key, j, label)
                                                       : _calculate_part3_editops(read, key, j, label);
                if (result.empty()) continue;
                const CellKeyCandidate& candidate = result.front();
                const bool exact = candidate.editOperations.empty();
                if (part < 3) {
                    const int64_t base =
                        part == 1 ? static_cast<int64_t>(beads._inserts.at(static_cast<size_t>(key)).size()) : key;
                    updateCandidateIndelInfo(_candidate_indel_adjusts[ADJUST_KEYS[part - 1]],
                                             static_cast<int32_t>(candidate.lengthChange + base), j);
                }
                updateCandidateCellKeyInfo(_candidate_cell_keys[partKey], key, j, result);
                if (exact) break;
            }
        }
    }
    return _candidate_cell_keys.count(partKey) != 0;
}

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
    for (const auto& op : ops) {
        const uint64_t row = edit_type_to_index(op.type);
        if (row >= editTable.size() || op.sourcePosition >= editTable[row].size()) return false;
        score += editTable[row][op.sourcePosition];
    }
    return true;
}

}  // namespace

void CellKeyCaller::callCellKeysWithErrorCorrection(std::string_view read) {
    const CellKeyHashTables& tables = _annotator.getCellKeyHashTables();
    const auto& windows2 = tables.getRangeCellKey(CellKeyHashTables::PERFECT, 2);
    const auto& windows3 = tables.getRangeCellKey(CellKeyHashTables::PERFECT, 3);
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
        if (insertKey < 0 || static_cast<size_t>(insertKey) >= rates._n_inserts) continue;
        const size_t i = static_cast<size_t>(insertKey);
        for (const auto& [j, candidates1] : byCombination) {
            if (j >= rates._n_linker_combinations) continue;
            const auto& editTable = rates._region_edit_log_probabilities[i][j];
            for (const CellKeyCandidate& c1 : candidates1) {
                const int64_t offset2 = insertKey + c1.lengthChange;
                const CellKeyCandidates* candidates2 = findCandidates(_candidate_cell_keys, PART_KEYS[1], offset2, j);
                if (candidates2 == nullptr) continue;
                double score1 = rates._region_base_log_probabilities[i][j];
                if (!addEditScores(score1, c1.editOperations, editTable)) continue;
                for (const CellKeyCandidate& c2 : *candidates2) {
                    const int64_t offset3 = offset2 + c2.lengthChange;
                    const CellKeyCandidates* candidates3 =
                        findCandidates(_candidate_cell_keys, PART_KEYS[2], offset3, j);
                    if (candidates3 == nullptr) continue;
                    const auto ops2 =
                        shiftedSources(c2.editOperations, static_cast<int64_t>(windows2.at(i).start), false);
                    double score2 = score1;
                    if (!addEditScores(score2, ops2, editTable)) continue;
                    for (const CellKeyCandidate& c3 : *candidates3) {
                        const auto ops3 =
                            shiftedSources(c3.editOperations, static_cast<int64_t>(windows3.at(i).start), false);
                        double score = score2;
                        if (!addEditScores(score, ops3, editTable)) continue;
                        if (!(score >= threshold)) continue;
                        const std::array<uint64_t, 3> labels{c1.labelNumber, c2.labelNumber, c3.labelNumber};
                        const uint64_t cell = cellIndexFromLabel(labels, _n_cell_keys);
                        auto count = cellCounts.find(cell);
                        const double weighted =
                            count == cellCounts.end() ? score : score + std::log(static_cast<double>(count->second));
                        if (weighted > best) {
                            best = weighted;
                            bestLabels = labels;
                            bestCell = cell;
                            bestInsert = i;
                            bestCombination = j;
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
