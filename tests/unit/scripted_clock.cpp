#include "tests/unit/scripted_clock.h"

#include "lights/light_clock.h"

namespace {
std::int64_t now = 0;
std::int64_t step = 0;
int reads = 0;
} // namespace

std::int64_t monotonic_us()
{
    const std::int64_t reading = now;
    now += step;
    reads++;
    return reading;
}

void scripted_clock_set(std::int64_t now_us, std::int64_t step_per_read_us)
{
    now = now_us;
    step = step_per_read_us;
    reads = 0;
}

void scripted_clock_advance(std::int64_t us)
{
    now += us;
}

std::int64_t scripted_clock_now()
{
    return now;
}

int scripted_clock_reads()
{
    return reads;
}
