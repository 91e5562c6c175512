// monotonic_us() for the fuzz target: it stands still until the input advances it.
#pragma once

#include <cstdint>

void fuzz_clock_set(std::int64_t now_us);
void fuzz_clock_advance(std::int64_t us);
