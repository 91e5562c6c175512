// Time for the lamp rules: CLOCK_MONOTONIC readings in microseconds, as 64-bit values.
//
// A rule is given the pass's reading to decide whether its timer ran out, and reads the clock
// itself only for the reading it stores after acting, so that a slow pass never lets the
// cadence catch up. That one reading is why the clock is a function the program links
// (node/monotonic_clock.cpp) rather than an argument; the unit tests link a scripted clock.
#pragma once

#include <cstdint>

std::int64_t monotonic_us();

// A timer stored at `since_us` has run out when more than `interval_us` have passed: strictly
// greater, so exactly one interval is not enough.
constexpr bool interval_elapsed(std::int64_t now_us, std::int64_t since_us,
                                std::int64_t interval_us)
{
    return now_us - since_us > interval_us;
}

// The first reading at which interval_elapsed turns true.
constexpr std::int64_t interval_due_us(std::int64_t since_us, std::int64_t interval_us)
{
    return since_us + interval_us + 1;
}
