#pragma once

// Helpers shared by the passes of CellKeyCaller: shifted windows, candidate-map updates and lookups.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "CellKeyCaller.h"
#include "CellKeyHashTables.h"
#include "Logger.h"
#include "Range.h"
#include "Util.h"

extern Logger gCellKeyCallerLogger;

namespace cellkey_detail {

inline constexpr size_t ANY_SUB_INDEX = std::numeric_limits<size_t>::max();
inline const std::string PART_KEYS[3] = {"ck1s", "ck2s", "ck3s"};
inline const std::string ADJUST_KEYS[3] = {"ck1_indel_adjusts", "ck2_indel_adjusts", "ck3_indel_adjusts"};

// A range moved by a signed number of positions; a start moved before the read start wraps around and so
// selects nothing.
inline Range shifted(const Range& range, int64_t startShift, int64_t endShift) {
    return Range{range.start + static_cast<uint64_t>(startShift), range.end + static_cast<uint64_t>(endShift), 1};
}

// The read between two signed positions; empty when the start lies before the read.
inline std::string_view signedWindow(std::string_view read, int64_t start, int64_t end) {
    if (start < 0 || end <= start) return {};
    return substring(read, Range{static_cast<uint64_t>(start), static_cast<uint64_t>(end), 1});
}

inline int64_t lengthChangeOf(const std::vector<Levenshtein::EditOperation>& ops) {
    int64_t change = 0;
    for (const auto& op : ops) {
        if (op.type == Levenshtein::EditType::INSERT) ++change;
        if (op.type == Levenshtein::EditType::DELETE) --change;
    }
    return change;
}

template <typename Key>
inline void insertSorted(std::map<Key, std::vector<uint64_t>>& map, Key key, uint64_t combination) {
    std::vector<uint64_t>& list = map[key];
    auto it = std::lower_bound(list.begin(), list.end(), combination);
    if (it == list.end() || *it != combination) list.insert(it, combination);
}

inline void updatePotentialInsertLinkerCombinations(CellKeyCaller::InsertCombinations& map, uint64_t insert,
                                                    uint64_t combination) {
    insertSorted(map, insert, combination);
}

inline void updateCandidateIndelInfo(CellKeyCaller::OffsetCombinations& map, int32_t offset, uint64_t combination) {
    insertSorted(map, offset, combination);
}

inline void updateCandidateCellKeyInfo(CellKeyCaller::OffsetCandidates& map, int32_t offset, uint64_t combination,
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
inline const CellKeyCandidates* findCandidates(const std::map<std::string, CellKeyCaller::OffsetCandidates>& all,
                                               const std::string& part, int64_t offset, uint64_t combination) {
    auto partIt = all.find(part);
    if (partIt == all.end()) return nullptr;
    auto offsetIt = partIt->second.find(static_cast<int32_t>(offset));
    if (offsetIt == partIt->second.end()) return nullptr;
    auto combinationIt = offsetIt->second.find(combination);
    return combinationIt == offsetIt->second.end() ? nullptr : &combinationIt->second;
}

inline const CellKeyCandidates* lookup(const std::vector<CellKeyHashTables::Dictionary>& dictionaries,
                                       uint64_t combination, std::string_view window) {
    if (combination >= dictionaries.size()) return nullptr;
    auto it = dictionaries[combination].find(window);
    return it == dictionaries[combination].end() ? nullptr : &it->second;
}

// Copies of the operations with the shift added to their source positions; with `bothPositions` the
// destination position takes the shifted source position too.
inline std::vector<Levenshtein::EditOperation> shiftedSources(const std::vector<Levenshtein::EditOperation>& ops,
                                                              int64_t shift, bool bothPositions) {
    std::vector<Levenshtein::EditOperation> result = ops;
    for (auto& op : result) {
        op.sourcePosition += static_cast<uint64_t>(shift);
        if (bothPositions) op.destinationPosition = op.sourcePosition;
    }
    return result;
}

}  // namespace cellkey_detail
