// Pass 3: the edit operations of one proposed label of a part, and whether it is a candidate.
#include <algorithm>

#include "Annotator.h"
#include "CellKeyCallerSupport.h"
#include "Levenshtein.h"

using namespace cellkey_detail;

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
    // Labels count from 1, so label 3 reads entry 2.
    const std::string& expected = sequences.at(insert).at(linkerCombination).at(label - 1);
    std::vector<Levenshtein::EditOperation> ops =
        Levenshtein::editOperations(expected, substring(read, windows.at(insert)));
    const uint64_t spanEnd = spans.at(insert);
    size_t kept = ops.size();
    while (kept > 0 && ops[kept - 1].sourcePosition >= spanEnd) --kept;
    // No candidate is made when nothing is left, or when more operations remain than the insert's
    // threshold allows.
    if (kept == 0 || kept > thresholds.at(insert)) return {};
    ops.resize(kept);
    const double score = _annotator.getErrorRateTable().getPartProbability(1, ops, linkerCombination, insert);
    // Written as !(score >= threshold) so that a NaN score is rejected too.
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
    // An exact match is a candidate with no operations and no length change, and it skips span
    // trimming.
    if (ops.empty()) return {CellKeyCandidate{label, {}, 0}};
    const size_t first = firstFrom(ops, spanStart);
    size_t last = ops.size();
    while (last > 0 && ops[last - 1].sourcePosition >= spanEnd) --last;
    // Only operations in [spanStart, spanEnd) are weighed. Example: spanStart 4, spanEnd 12 and
    // positions 1, 5, 7, 12 give first 1 and last 3, so two operations are compared with the
    // threshold.
    if (last == 0 || last - first > threshold) return {};
    std::vector<Levenshtein::EditOperation> kept(ops.begin() + static_cast<std::ptrdiff_t>(first),
                                                 ops.begin() + static_cast<std::ptrdiff_t>(last));
    // Every kept position is at least spanStart, so subtracting leaves positions counted from the
    // span's start.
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
    // Recomputes the operations with the window's end moved by endShift and keeps those from
    // spanStart on.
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
    // No operations, or none from the span start on, gives a candidate with no edits and shift 0.
    if (ops.empty() || tail.empty()) return {CellKeyCandidate{label, {}, 0}};
    if (onlySubstitutions(tail)) {
        // Substitutions leave the length unchanged, so the shift stays 0. Here a count equal to
        // the threshold is already rejected.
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
    // End shifts are tried from deletions - 1 down to -insertions. Example: 2 deletions and 1
    // insertion try 1, 0 and -1.
    for (int64_t s = deletions - 1; s >= -insertions; --s) {
        std::vector<Levenshtein::EditOperation> trial = tailAt(s);
        // A trial whose last operation falls at or past the end of the expected sequence is
        // skipped.
        if (!trial.empty() && trial.back().sourcePosition >= expected.size()) continue;
        // The strict < keeps the first, largest shift among ties. Because best starts at 99, a
        // trial is taken only with fewer than 99 operations.
        if (trial.size() < best) {
            best = trial.size();
            bestList = std::move(trial);
            bestShift = s;
        }
    }
    if (best > threshold) return {};
    subtractFromSources(bestList, spanStart);
    if (!(rates.getPartProbability(3, bestList, linkerCombination, 0) >= validPart)) return {};
    // Unlike parts 1 and 2, the length change reported here is the chosen end shift.
    return {CellKeyCandidate{label, std::move(bestList), bestShift}};
}
