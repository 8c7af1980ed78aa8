#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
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

// Makes the pages of arrays being filled in order ready on its own thread, a bounded number of
// entries ahead of the writer, so that the writer does not wait for the kernel to clear them
// (MADV_POPULATE_WRITE; where the kernel refuses it, the writer's own faults do the work).
class PagesAhead {
public:
    static constexpr std::size_t kStep = std::size_t{1} << 20;  // entries made ready at a time
    static constexpr std::size_t kAhead = 8 * kStep;            // at most this far past the writer

    // `arrays`: the start and the bytes per entry of each array, each with room for `capacity`.
    PagesAhead(std::vector<std::pair<const void*, std::size_t>> arrays, std::size_t capacity)
        : arrays_(std::move(arrays)), capacity_(capacity), thread_([this] { run(); }) {}
    ~PagesAhead() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }
    PagesAhead(const PagesAhead&) = delete;
    PagesAhead& operator=(const PagesAhead&) = delete;

    // The writer has filled `entries` entries of every array.
    void written(std::size_t entries) { written_.store(entries, std::memory_order_relaxed); }

private:
    void run() {
        constexpr std::uintptr_t kPage = 4096;
        std::size_t ready = 0;
        while (ready < capacity_ && !stop_.load(std::memory_order_relaxed)) {
            if (ready >= written_.load(std::memory_order_relaxed) + kAhead) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::size_t next = std::min(capacity_, ready + kStep);
            for (const auto& [data, size] : arrays_) {
                // The pages holding the entries [ready, next): all of them belong to the array's mapping.
                const auto at = reinterpret_cast<std::uintptr_t>(data);
                const std::uintptr_t begin = (at + ready * size) & ~(kPage - 1);
                const std::uintptr_t end = (at + next * size + kPage - 1) & ~(kPage - 1);
                if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0) return;
            }
            ready = next;
        }
    }

    std::vector<std::pair<const void*, std::size_t>> arrays_;
    std::size_t capacity_;
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace omnibundle
