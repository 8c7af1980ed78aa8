/*
 * Spins a randomly chosen number of CPU pause hints whose upper limit doubles on each call. Past
 * that limit it sleeps briefly instead of spinning.
 */
#include "ThreadUtils.h"

#include <chrono>
#include <random>
#include <thread>

namespace thread_utils {

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

void backoffExp(uint64_t& bound) {
    thread_local std::random_device device("/dev/urandom");
    thread_local std::linear_congruential_engine<uint64_t, 48271, 0, 2147483647> generator(device());
    thread_local std::uniform_int_distribution<uint64_t> distribution;

    // For example, with bound 32 the calls spin up to 32, 64, … 1024 times, then sleep and restart
    // at 32.
    if (bound > 1023) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        bound = 32;
    }
    const uint64_t spins = distribution(generator, std::uniform_int_distribution<uint64_t>::param_type(0, bound));
    bound = std::min<uint64_t>(bound * 2, 1024);
    for (uint64_t i = 0; i < spins; ++i) {
        cpuRelax();
    }
}

}  // namespace thread_utils
