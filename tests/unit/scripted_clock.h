// The clock the unit tests link instead of CLOCK_MONOTONIC: every monotonic_us() returns the
// scripted time and then moves it on by the scripted step.
#pragma once

#include <cstdint>

void scripted_clock_set(std::int64_t now_us, std::int64_t step_per_read_us = 0);
void scripted_clock_advance(std::int64_t us);
std::int64_t scripted_clock_now();
int scripted_clock_reads(); // readings taken since the last scripted_clock_set
