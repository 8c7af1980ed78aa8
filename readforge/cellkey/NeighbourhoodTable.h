#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Frozen map from the code of a text (encodeDNAStr) to the numbers of the labels that lie within a few
// edits of it. Stored as sorted runs of packed (code << 16 | label number) entries, one run per building
// task; the runs cover ascending, disjoint label ranges, so a lookup lists label numbers in ascending
// order whatever the number of runs.
class NeighbourhoodTable {
public:
    // Codes at or above this bound (texts of 15 characters or more) are never stored.
    static constexpr uint64_t CODE_LIMIT = uint64_t{1} << 48;

    void addRun(std::vector<uint64_t>&& sortedEntries);
    // Appends the label numbers listed under `code` to `labels`.
    void appendLabels(uint64_t code, std::vector<uint16_t>& labels) const;
    std::vector<uint16_t> labels(uint64_t code) const;
    size_t entryCount() const;
    size_t memoryBytes() const;

    static uint64_t pack(uint64_t code, uint16_t label) { return (code << 16) | label; }

private:
    std::vector<std::vector<uint64_t>> _runs;
};

// Throws std::invalid_argument for a label too long for the packed codes of its k-edit neighbourhood.
void checkNeighbourhoodLabel(const std::string& label, size_t k);

// Appends, for every label of `labels` with a 0-based position in [first, end), one packed entry per text
// within 1 to k edits of it: substitutions and deletions at every position and insertions before every
// position over the letters A, C, G, T, N (never after the last character).
void kEditDistStringsForCellLabels(const std::vector<std::string>& labels, size_t first, size_t end, size_t k,
                                   std::vector<uint64_t>& entries);
