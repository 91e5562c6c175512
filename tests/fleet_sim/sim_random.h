// The simulator's own random numbers: xoshiro256** seeded through splitmix64, so that a run is
// the same on every machine for the same seed. Not the node's generator (j1939/address_claim.h).
#pragma once

#include <cstdint>

struct SimRandom {
    std::uint64_t s[4];
};

// A generator whose whole state follows from `seed` (any value, 0 included).
SimRandom sim_random_seeded(std::uint64_t seed);

// The next 64 random bits; advances `random`.
std::uint64_t sim_random_next(SimRandom &random);

// Uniform in [0, 1).
double sim_random_unit(SimRandom &random);

// Uniform in [low, high); `low` when the range is empty.
std::int64_t sim_random_between(SimRandom &random, std::int64_t low, std::int64_t high);

// splitmix64's step: a well-mixed value of `x`, for deriving seeds from seeds.
std::uint64_t sim_random_mix(std::uint64_t x);
