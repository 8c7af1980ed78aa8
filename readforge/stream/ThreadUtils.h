#pragma once

#include <atomic>
#include <cstdint>

namespace thread_utils {

// One randomised exponential back-off step: spin a random number of PAUSE hints up to the bound,
// doubling the bound each call; once the bound passes 1023, sleep 500 microseconds and start again
// at 32. The random state is per thread.
void backoffExp(uint64_t& bound);

}  // namespace thread_utils
