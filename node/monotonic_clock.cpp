/*
 * Reads CLOCK_MONOTONIC as whole microseconds, cutting off the nanoseconds left over.
 */
#include "lights/light_clock.h"

#include <ctime>

std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}
