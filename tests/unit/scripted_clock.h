// The clock the unit tests link instead of CLOCK_MONOTONIC, set like the clock of one pass:
// the first monotonic_us() gives the scripted time, every later one that time plus the pass's
// work, as if the work after the pass's reading took that long. What code sees does not
// depend on how many readings it takes after its first.
#pragma once

#include <cstdint>

void scripted_clock_set(std::int64_t now_us, std::int64_t work_us = 0);
void scripted_clock_advance(std::int64_t us);
std::int64_t scripted_clock_now();
