#include "tests/fleet_sim/sim_random.h"

namespace {

std::uint64_t rotate_left(std::uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

} // namespace

std::uint64_t sim_random_mix(std::uint64_t x)
{
    std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

SimRandom sim_random_seeded(std::uint64_t seed)
{
    SimRandom random{};
    for (int n = 0; n < 4; n++) {
        seed += 0x9E3779B97F4A7C15ULL;
        random.s[n] = sim_random_mix(seed);
    }
    return random;
}

std::uint64_t sim_random_next(SimRandom &random)
{
    std::uint64_t *s = random.s;
    const std::uint64_t result = rotate_left(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotate_left(s[3], 45);
    return result;
}

double sim_random_unit(SimRandom &random)
{
    return static_cast<double>(sim_random_next(random) >> 11) * 0x1.0p-53;
}

std::int64_t sim_random_between(SimRandom &random, std::int64_t low, std::int64_t high)
{
    if (high <= low)
        return low;
    const auto span = static_cast<std::uint64_t>(high - low);
    return low + static_cast<std::int64_t>(sim_random_next(random) % span);
}
