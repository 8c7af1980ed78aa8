/*
 * Builds and queries the neighbourhood table. kEditDistStringsForCellLabels runs a breadth-first
 * search from each label's code over up to k single-character edits, uses CodeSet to skip codes
 * already reached, and appends one packed entry per neighbour; such entries, once sorted, become a
 * run through addRun. A lookup binary-searches every run for the first entry of a code and reads
 * label numbers until the code changes.
 */
#include "NeighbourhoodTable.h"

#include <algorithm>
#include <stdexcept>

// Empty runs are dropped, so every stored run holds at least one entry.
void NeighbourhoodTable::addRun(std::vector<uint64_t>&& sortedEntries) {
    if (!sortedEntries.empty()) _runs.push_back(std::move(sortedEntries));
}

void NeighbourhoodTable::appendLabels(uint64_t code, std::vector<uint16_t>& labels) const {
    // No stored entry carries a code this large, so the search is skipped.
    if (code >= CODE_LIMIT) return;
    const uint64_t low = pack(code, 0);
    for (const std::vector<uint64_t>& run : _runs) {
        // Each run must be sorted ascending: lower_bound finds the first entry with this code
        // (label 0 being the smallest possible), and the loop reads entries until the top 48 bits
        // differ.
        for (auto it = std::lower_bound(run.begin(), run.end(), low); it != run.end() && (*it >> 16) == code; ++it) {
            labels.push_back(static_cast<uint16_t>(*it & 0xFFFF));
        }
    }
}

std::vector<uint16_t> NeighbourhoodTable::labels(uint64_t code) const {
    std::vector<uint16_t> result;
    appendLabels(code, result);
    return result;
}

size_t NeighbourhoodTable::entryCount() const {
    size_t count = 0;
    for (const auto& run : _runs) count += run.size();
    return count;
}

size_t NeighbourhoodTable::memoryBytes() const {
    size_t bytes = 0;
    // Counts capacity rather than size, so reserved but unused space is included.
    for (const auto& run : _runs) bytes += run.capacity() * sizeof(uint64_t);
    return bytes;
}

namespace {

// Texts are handled as their codes: 3 bits per character (A 0, C 1, G 2, T 3, N 4), the first character
// highest, then 6 bits of length. Every text of a neighbourhood is at most 12 characters long, so codes are
// exact and two texts share a code only when they are equal.
constexpr unsigned ALPHABET_SIZE = 5;
constexpr uint64_t LETTER_CODES[128] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                        4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                        4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4,
                                        4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                        4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};

uint64_t codeOf(uint64_t chars, uint64_t length) { return (chars << 6) | length; }

// Shifting a 64-bit value by 64 is undefined, so the full mask is returned directly.
uint64_t lowMask(uint64_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// Open-addressing set of codes, emptied after each label by clearing exactly the slots it used.
class CodeSet {
public:
    // 2^18 slots, all starting empty; EMPTY never equals a code, since codes stay below 2^48.
    CodeSet() : _slots(uint64_t{1} << BITS, EMPTY) {}

    bool insert(uint64_t code) {
        // Multiplicative hashing: the product's top 18 bits pick the starting slot, and collisions
        // probe linearly with wrap-around.
        uint64_t index = (code * 0x9E3779B97F4A7C15ULL) >> (64 - BITS);
        while (true) {
            uint64_t& slot = _slots[index];
            if (slot == code) return false;
            if (slot == EMPTY) {
                slot = code;
                return true;
            }
            index = (index + 1) & ((uint64_t{1} << BITS) - 1);
        }
    }

    // Only used to empty the whole set: the search for a code walks past slots emptied before it.
    void erase(uint64_t code) {
        uint64_t index = (code * 0x9E3779B97F4A7C15ULL) >> (64 - BITS);
        while (_slots[index] != code) index = (index + 1) & ((uint64_t{1} << BITS) - 1);
        _slots[index] = EMPTY;
    }

private:
    static constexpr unsigned BITS = 18;
    static constexpr uint64_t EMPTY = ~uint64_t{0};
    std::vector<uint64_t> _slots;
};

}  // namespace

// A label of n characters with k edits reaches texts of up to n + k characters; capping that at 14
// keeps every code within 14 × 3 + 6 = 48 bits, below CODE_LIMIT. A 12-character label passes with
// k 2 and throws with k 3.
void checkNeighbourhoodLabel(const std::string& label, size_t k) {
    if (label.size() + k > 14) throw std::invalid_argument("Cell label too long for its neighbourhood: " + label);
}

void kEditDistStringsForCellLabels(const std::vector<std::string>& labels, size_t first, size_t end, size_t k,
                                   std::vector<uint64_t>& entries) {
    CodeSet visited;
    std::vector<uint64_t> queue;
    std::vector<uint8_t> depths;
    for (size_t index = first; index < end; ++index) {
        const std::string& label = labels.at(index);
        checkNeighbourhoodLabel(label, k);
        uint64_t chars = 0;
        // The first character ends in the highest bits; masking to 7 bits keeps the index inside
        // the 128-entry table.
        for (char c : label) chars = (chars << 3) | LETTER_CODES[static_cast<unsigned char>(c) & 0x7F];
        queue.clear();
        depths.clear();
        queue.push_back(codeOf(chars, label.size()));
        depths.push_back(0);
        visited.insert(queue.front());
        auto enqueue = [&](uint64_t code, uint8_t depth) {
            if (visited.insert(code)) {
                queue.push_back(code);
                depths.push_back(depth);
            }
        };
        // queue doubles as the list of codes found for this label, in breadth-first order, with
        // depths parallel to it; codes at depth k are kept but not expanded, and a code already
        // visited is not queued again, so each appears once at its smallest edit count.
        for (size_t head = 0; head < queue.size(); ++head) {
            const uint8_t depth = depths[head];
            if (depth >= k) continue;
            const uint64_t length = queue[head] & 63;
            const uint64_t text = queue[head] >> 6;
            // For a text of length 3 and p 1, after is 3, so own holds the middle character's
            // bits, before the first character's and tail the last's.
            for (uint64_t p = 0; p < length; ++p) {
                const uint64_t after = 3 * (length - 1 - p);  // bits of the characters after p
                const uint64_t own = (text >> after) & 7;
                const uint64_t before = text >> (after + 3);
                const uint64_t tail = text & lowMask(after);
                for (uint64_t c = 0; c < ALPHABET_SIZE; ++c) {
                    if (c != own) enqueue(codeOf((((before << 3) | c) << after) | tail, length), depth + 1);
                }
                // Deletion of the character at p: before and tail are joined, one character
                // shorter.
                enqueue(codeOf((before << after) | tail, length - 1), depth + 1);
                // Insertion before p: fromP keeps the character at p and everything after it, and
                // the new letter goes just above them; all five letters are tried, including one
                // equal to the character at p.
                const uint64_t fromP = text & lowMask(after + 3);
                for (uint64_t c = 0; c < ALPHABET_SIZE; ++c) {
                    enqueue(codeOf((((before << 3) | c) << (after + 3)) | fromP, length + 1), depth + 1);
                }
            }
        }
        const uint16_t labelNumber = static_cast<uint16_t>(index + 1);
        // Starts at 1 to leave out the label's own code, which is always first in the queue.
        for (size_t q = 1; q < queue.size(); ++q) entries.push_back(NeighbourhoodTable::pack(queue[q], labelNumber));
        // Clearing only the codes this label reached keeps the reset proportional to its
        // neighbourhood rather than to all 2^18 slots.
        for (uint64_t code : queue) visited.erase(code);
    }
}
