#include "tests/unit/scripted_clock.h"

#include "lights/light_clock.h"

namespace {
std::int64_t now = 0;
std::int64_t work = 0;
} // namespace

std::int64_t monotonic_us()
{
    const std::int64_t reading = now;
    now += work;
    work = 0;
    return reading;
}

void scripted_clock_set(std::int64_t now_us, std::int64_t work_us)
{
    now = now_us;
    work = work_us;
}

void scripted_clock_advance(std::int64_t us)
{
    now += us;
}

std::int64_t scripted_clock_now()
{
    return now;
}
