// The clocks of the bench tools. CLOCK_MONOTONIC for intervals and pacing; CLOCK_REALTIME
// where a figure is held against the kernel's receive timestamps (SO_TIMESTAMPNS), which are
// in realtime.
#pragma once

#include <cstdint>

std::int64_t now_us();      // CLOCK_MONOTONIC, microseconds
std::int64_t now_ns();      // CLOCK_MONOTONIC, nanoseconds
std::int64_t realtime_ns(); // CLOCK_REALTIME, nanoseconds

// Sleeps until CLOCK_MONOTONIC reads `when` (ns); returns early on a signal.
void sleep_until_ns(std::int64_t when);
