#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Large arrays that are filled once (a matrix being read, its chunks being compressed) are asked
// onto huge pages before their first write: on small pages, the first write to every 4 KiB costs a
// page fault, and on virtual machines those faults outweigh the reading itself.
namespace omnibundle {

// Advises the whole 2 MiB pages inside [data, data + bytes); a refusal is harmless and ignored.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reserves room for `count` items in `values` (never less than it holds) on advised pages.
template <typename T>
void reserve_on_huge_pages(std::vector<T>& values, std::size_t count) {
    if (count <= values.capacity()) return;
    values.reserve(count);
    advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

}  // namespace omnibundle
