// The intermediate cell-label JSON that carries what pass 2 learned about a read to pass 3.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "Annotator.h"
#include "CellKeyCaller.h"
#include "JsonValue.h"
#include "Util.h"

namespace {

// Translates a long part key into the short member name used in the JSON; std::map::at throws
// std::out_of_range for any key other than the six listed, so both writing and reading accept only
// these parts.
const std::string& jsonShortName(const std::string& key) {
    static const std::map<std::string, std::string> LONG_NAME_TO_SHORT_NAME_MAP = {{"ck1s", "c1"},
                                                                                   {"ck2s", "c2"},
                                                                                   {"ck3s", "c3"},
                                                                                   {"ck1_indel_adjusts", "a1"},
                                                                                   {"ck2_indel_adjusts", "a2"},
                                                                                   {"ck3_indel_adjusts", "a3"}};
    return LONG_NAME_TO_SHORT_NAME_MAP.at(key);
}

// Gives the number written for an edit type (substitute 0, delete 1, insert 2); any other type
// makes at() throw std::out_of_range.
uint64_t editTypeIndex(Levenshtein::EditType type) {
    static const std::map<Levenshtein::EditType, uint64_t> EDIT_TYPE_TO_INDEX_MAP = {
        {Levenshtein::EditType::SUBSTITUTE, 0}, {Levenshtein::EditType::DELETE, 1}, {Levenshtein::EditType::INSERT, 2}};
    return EDIT_TYPE_TO_INDEX_MAP.at(type);
}

// Inverse of editTypeIndex, and also the check on parsed input: an index above 2 makes at() throw
// std::out_of_range.
Levenshtein::EditType editTypeOfIndex(uint64_t index) {
    static const std::map<uint64_t, Levenshtein::EditType> INDEX_TO_EDIT_TYPE_MAP = {
        {0, Levenshtein::EditType::SUBSTITUTE}, {1, Levenshtein::EditType::DELETE}, {2, Levenshtein::EditType::INSERT}};
    return INDEX_TO_EDIT_TYPE_MAP.at(index);
}

// Replaces the trailing comma of `text` by `closing`.
void closeLevel(std::string& text, char closing) { text.back() = closing; }

// True when any candidate list under any offset is non-empty; getIntermediateJSON uses it to skip
// a part with only empty lists, so every object it opens gets at least one member and closeLevel
// replaces a comma, never the opening brace.
bool hasCandidates(const CellKeyCaller::OffsetCandidates& offsets) {
    for (const auto& [offset, byCombination] : offsets)
        for (const auto& [combination, candidates] : byCombination)
            if (!candidates.empty()) return true;
    return false;
}

// The same test one level down, for the combinations under a single offset.
bool hasCandidates(const std::map<uint64_t, CellKeyCandidates>& byCombination) {
    for (const auto& [combination, candidates] : byCombination)
        if (!candidates.empty()) return true;
    return false;
}

// Writes one candidate as a flat array of numbers followed by a comma: label number, then type,
// source and destination of each edit operation, then the length change. Label 7 with one
// substitution at source 3 and destination 3 and length change 0 gives "[7,0,3,3,0],".
void appendCandidate(std::string& text, const CellKeyCandidate& candidate) {
    text += "[" + std::to_string(candidate.labelNumber) + ",";
    for (const auto& op : candidate.editOperations) {
        text += std::to_string(editTypeIndex(op.type)) + "," + std::to_string(op.sourcePosition) + "," +
                std::to_string(op.destinationPosition) + ",";
    }
    text += std::to_string(candidate.lengthChange) + "],";
}

}  // namespace

// Builds compact JSON by hand with up to three members: "p" maps insert numbers to linker
// combinations, "c" maps short part name, offset and combination to candidate arrays, and "a" maps
// short part name and offset to combinations. A member is written only when it has content, so a
// caller with nothing to carry gives "{}". Each element is written with a trailing comma that
// closeLevel then turns into the closing bracket.
std::string CellKeyCaller::getIntermediateJSON() const {
    std::string text = "{";
    if (!_potential_insert_linker_combinations.empty()) {
        text += "\"p\":{";
        for (const auto& [insert, combinations] : _potential_insert_linker_combinations) {
            text += "\"" + std::to_string(insert) + "\":[" + join(combinations, ",") + "],";
        }
        closeLevel(text, '}');
    }
    bool anyCandidates = false;
    // Decides up front whether "c" has anything to hold, so a map whose lists are all empty writes
    // no member at all.
    for (const auto& [part, offsets] : _candidate_cell_keys) anyCandidates = anyCandidates || hasCandidates(offsets);
    if (anyCandidates) {
        // The text ends in '}' only when "p" was written (otherwise it is just "{"), so the
        // separating comma is added exactly when a member precedes.
        if (text.back() == '}') text += ",";
        text += "\"c\":{";
        for (const auto& [part, offsets] : _candidate_cell_keys) {
            if (!hasCandidates(offsets)) continue;
            text += "\"" + jsonShortName(part) + "\":{";
            for (const auto& [offset, byCombination] : offsets) {
                if (!hasCandidates(byCombination)) continue;
                text += "\"" + std::to_string(offset) + "\":{";
                for (const auto& [combination, candidates] : byCombination) {
                    if (candidates.empty()) continue;
                    text += "\"" + std::to_string(combination) + "\":[";
                    for (const CellKeyCandidate& candidate : candidates) appendCandidate(text, candidate);
                    closeLevel(text, ']');
                    // This comma separates the closed array from the next combination; the last
                    // one is overwritten by the closeLevel after the loop.
                    text += ",";
                }
                closeLevel(text, '}');
                text += ",";
            }
            closeLevel(text, '}');
            text += ",";
        }
        closeLevel(text, '}');
    }
    bool anyAdjusts = false;
    // Unlike the candidates, an offset whose combination list is empty still counts here and is
    // written as an empty array.
    for (const auto& [part, offsets] : _candidate_indel_adjusts) anyAdjusts = anyAdjusts || !offsets.empty();
    if (anyAdjusts) {
        // The text ends in '}' when "p" or "c" was written, which is when "a" needs a comma before
        // it.
        if (text.back() == '}') text += ",";
        text += "\"a\":{";
        for (const auto& [part, offsets] : _candidate_indel_adjusts) {
            if (offsets.empty()) continue;
            text += "\"" + jsonShortName(part) + "\":{";
            for (const auto& [offset, combinations] : offsets) {
                text += "\"" + std::to_string(offset) + "\":[" + join(combinations, ",") + "],";
            }
            closeLevel(text, '}');
            text += ",";
        }
        closeLevel(text, '}');
    }
    text += "}";
    return text;
}

namespace {

// False for anything that is not an object, so a section of another type is treated as absent; the
// name is found by a linear search of the keys.
bool hasMember(const JsonValue& value, const std::string& name) {
    if (value.type() != JsonValue::OBJECT) return false;
    const std::vector<std::string> names = value.keys();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Limits of the numbers a text may carry: they index the lookup and probability tables later.
struct JsonLimits {
    // Counts taken from the bead settings: valid insert and combination indices lie below inserts
    // and combinations, regionLength bounds offsets and edit positions, and labels holds the label
    // count of each of the three parts.
    uint64_t inserts;
    uint64_t combinations;
    uint64_t regionLength;
    uint64_t labels[3];

    void checkInsert(uint64_t insert) const {
        if (insert >= inserts)
            throw std::out_of_range("Insert out of range in cell-label JSON: " + std::to_string(insert));
    }
    void checkCombination(uint64_t combination) const {
        if (combination >= combinations)
            throw std::out_of_range("Linker combination out of range in cell-label JSON: " +
                                    std::to_string(combination));
    }
    // Accepts offsets from minus to plus the region length, both ends included: with a length of
    // 30, -30 and 30 pass and 31 throws.
    void checkOffset(int64_t offset) const {
        if (offset < -static_cast<int64_t>(regionLength) || offset > static_cast<int64_t>(regionLength))
            throw std::out_of_range("Offset out of range in cell-label JSON: " + std::to_string(offset));
    }
    // Label numbers are 1-based: 0 is rejected and the largest accepted is the size of that part's
    // label list.
    void checkLabel(size_t part, uint64_t label) const {
        if (label == 0 || label > labels[part])
            throw std::out_of_range("Label number out of range in cell-label JSON: " + std::to_string(label));
    }
    // The region length itself is accepted, a position just past the last base.
    void checkPosition(uint64_t position) const {
        if (position > regionLength)
            throw std::out_of_range("Edit position out of range in cell-label JSON: " + std::to_string(position));
    }
};

// std::stol throws std::invalid_argument for a name that is not a number; the range check runs
// before the narrowing cast to int32_t.
int32_t readOffset(const std::string& name, const JsonLimits& limits) {
    const long offset = std::stol(name);
    limits.checkOffset(offset);
    return static_cast<int32_t>(offset);
}

// Rebuilds a candidate from the array appendCandidate writes. The count must be 2 plus a multiple
// of 3: five numbers give the label, one operation of type, source and destination, and the length
// change, while four throw.
CellKeyCandidate readCandidate(const JsonValue& value, size_t part, const JsonLimits& limits) {
    std::vector<uint64_t> numbers;
    for (const JsonValue& element : value) numbers.push_back(static_cast<uint64_t>(element));
    if (numbers.size() < 2 || (numbers.size() - 2) % 3 != 0) {
        throw std::out_of_range("Malformed candidate in cell-label JSON: " + std::to_string(numbers.size()) +
                                " numbers");
    }
    CellKeyCandidate candidate;
    candidate.labelNumber = numbers.front();
    limits.checkLabel(part, candidate.labelNumber);
    for (size_t k = 1; k + 1 < numbers.size(); k += 3) {
        Levenshtein::EditOperation op{};
        op.type = editTypeOfIndex(numbers[k]);
        op.sourcePosition = numbers[k + 1];
        op.destinationPosition = numbers[k + 2];
        limits.checkPosition(op.sourcePosition);
        limits.checkPosition(op.destinationPosition);
        candidate.editOperations.push_back(op);
    }
    // The length change is bounded like an offset, by the region length in either direction.
    candidate.lengthChange = static_cast<int64_t>(numbers.back());
    limits.checkOffset(candidate.lengthChange);
    return candidate;
}

}  // namespace

// Replaces the pass-2 state with what the text holds, checking every number against the bead
// settings so later table lookups stay in range; a failed check throws, and members filled before
// it keep their new contents.
void CellKeyCaller::setFromIntermediateJSON(const std::string& json) {
    static const std::vector<std::string> CANDIDATE_KEYS = {"ck1s", "ck2s", "ck3s"};
    static const std::vector<std::string> ADJUST_KEYS = {"ck1_indel_adjusts", "ck2_indel_adjusts", "ck3_indel_adjusts"};
    const BeadSettings& beads = _annotator.getBeadSettings();
    // at(0) to at(2) throw std::out_of_range if the settings hold fewer than three label lists.
    const JsonLimits limits{
        beads._inserts.size(),
        beads._linker_combinations.size(),
        beads.cellLabelRegionLength(),
        {beads._cell_key_lists.at(0).size(), beads._cell_key_lists.at(1).size(), beads._cell_key_lists.at(2).size()}};
    JsonValue root;
    root.parse(json);
    // Members are read through this const reference so that the const overload of operator[] is
    // the one used.
    const JsonValue& constRoot = root;

    // Potentials are replaced only when "p" is present; a text without it leaves the earlier
    // potentials in place, whereas the candidate and adjust maps below are cleared in every case.
    if (hasMember(root, "p")) {
        _potential_insert_linker_combinations.clear();
        const JsonValue& potentials = constRoot["p"];
        for (const std::string& name : potentials.keys()) {
            const uint64_t insert = std::stoul(name);
            limits.checkInsert(insert);
            std::vector<uint64_t>& combinations = _potential_insert_linker_combinations[insert];
            combinations.clear();
            for (const JsonValue& element : potentials[name]) {
                combinations.push_back(static_cast<uint64_t>(element));
                limits.checkCombination(combinations.back());
            }
        }
    }

    // Cleared before reading so that a text without "c", or without one of its parts, leaves that
    // part empty instead of holding earlier candidates.
    for (const std::string& key : CANDIDATE_KEYS) _candidate_cell_keys[key].clear();
    if (hasMember(root, "c")) {
        const JsonValue& candidates = constRoot["c"];
        for (size_t part = 0; part < CANDIDATE_KEYS.size(); ++part) {
            const std::string& key = CANDIDATE_KEYS[part];
            if (!hasMember(candidates, jsonShortName(key))) continue;
            const JsonValue& byOffset = candidates[jsonShortName(key)];
            for (const std::string& offsetName : byOffset.keys()) {
                const int32_t offset = readOffset(offsetName, limits);
                // For part 1 the offset is an insert number: a negative offset is mapped to the
                // insert count, which fails the check, so with 4 inserts the offsets 0 to 3 pass
                // and -1 and 4 throw.
                if (part == 0) limits.checkInsert(static_cast<uint64_t>(offset < 0 ? limits.inserts : offset));
                const JsonValue& byCombination = byOffset[offsetName];
                for (const std::string& combinationName : byCombination.keys()) {
                    const uint64_t combination = std::stoul(combinationName);
                    limits.checkCombination(combination);
                    // Appends, so candidates listed for the same part, offset and combination
                    // accumulate in the order read.
                    CellKeyCandidates& list = _candidate_cell_keys[key][offset][combination];
                    for (const JsonValue& candidate : byCombination[combinationName]) {
                        list.push_back(readCandidate(candidate, part, limits));
                    }
                }
            }
        }
    }

    for (const std::string& key : ADJUST_KEYS) _candidate_indel_adjusts[key].clear();
    if (hasMember(root, "a")) {
        const JsonValue& adjusts = constRoot["a"];
        for (const std::string& key : ADJUST_KEYS) {
            if (!hasMember(adjusts, jsonShortName(key))) continue;
            const JsonValue& byOffset = adjusts[jsonShortName(key)];
            for (const std::string& offsetName : byOffset.keys()) {
                // readOffset validates the offset before it becomes a map key; each combination is
                // checked right after it is appended.
                std::vector<uint64_t>& combinations = _candidate_indel_adjusts[key][readOffset(offsetName, limits)];
                for (const JsonValue& element : byOffset[offsetName]) {
                    combinations.push_back(static_cast<uint64_t>(element));
                    limits.checkCombination(combinations.back());
                }
            }
        }
    }
}
