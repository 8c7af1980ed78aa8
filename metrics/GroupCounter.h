#pragma once

#include <cstdint>
#include <vector>

// Reads per molecule code within one gene-and-cell group. Emptying it is O(1) (a new generation),
// since it is emptied at every group change, millions of times per scan.
class GroupCounter {
public:
    explicit GroupCounter(size_t capacity = 1024) { resize(roundUp(capacity)); }

    // The count of `code` after adding one read to it.
    uint64_t increment(uint64_t code) {
        Slot& slot = find(code);
        if (slot.generation != _generation) {
            if ((_size + 1) * 2 > _slots.size()) {
                grow();
                return increment(code);
            }
            slot = {code, 0, _generation};
            ++_size;
        }
        return ++slot.count;
    }

    void clear() {
        _size = 0;
        if (++_generation == 0) {  // wrapped: stale stamps could match again
            for (Slot& slot : _slots) slot.generation = 0;
            _generation = 1;
        }
    }

    size_t size() const { return _size; }

private:
    struct Slot {
        uint64_t code = 0;
        uint64_t count = 0;
        uint32_t generation = 0;
    };

    static size_t roundUp(size_t capacity) {
        size_t size = 16;
        while (size < capacity * 2) size *= 2;
        return size;
    }

    static uint64_t mix(uint64_t code) {
        code ^= code >> 33;
        code *= 0xff51afd7ed558ccdULL;
        return code ^ (code >> 33);
    }

    Slot& find(uint64_t code) {
        const size_t mask = _slots.size() - 1;
        for (size_t i = mix(code) & mask;; i = (i + 1) & mask) {
            Slot& slot = _slots[i];
            if (slot.generation != _generation || slot.code == code) return slot;
        }
    }

    void resize(size_t slots) { _slots.assign(slots, Slot{}); }

    void grow() {
        std::vector<Slot> live;
        for (const Slot& slot : _slots)
            if (slot.generation == _generation) live.push_back(slot);
        resize(_slots.size() * 2);
        for (const Slot& slot : live) find(slot.code) = slot;
    }

    std::vector<Slot> _slots;
    size_t _size = 0;
    uint32_t _generation = 1;
};
