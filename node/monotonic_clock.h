// The node's time base: CLOCK_MONOTONIC in microseconds, as a 64-bit reading.
//
// Every timed rule (Lighting Data pacing, flash, blink) reads this clock where it needs a
// reading. The node links node/monotonic_clock.cpp; the unit tests link a scripted clock
// instead, so that they drive the rules without sleeping.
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
