// The clock the fuzz target links instead of CLOCK_MONOTONIC: the input moves it on.
#include "fuzz/fuzz_clock.h"

#include "lights/light_clock.h"

namespace {
std::int64_t now = 0;
} // namespace

std::int64_t monotonic_us()
{
    return now;
}

void fuzz_clock_set(std::int64_t now_us)
{
    now = now_us;
}

void fuzz_clock_advance(std::int64_t us)
{
    now += us;
}
