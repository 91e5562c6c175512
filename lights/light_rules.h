// The timed lamp rules: blinking (signal rule), the five-toggle flash, and steady lamps.
//
// The node runs lights_update_signals and then lights_update once per loop pass, after any
// frame of that pass was dispatched, with the pass's monotonic_us() reading as `now_us`. The
// rules write nothing but the LightState.
#pragma once

#include <cstdint>

#include "lights/light_state.h"

inline constexpr std::int64_t SIGNAL_INTERVAL_US = 250000; // between signal evaluations
inline constexpr std::int64_t FLASH_INTERVAL_US = 125000;  // between flash toggles
inline constexpr int FLASH_TOGGLES = 5;                    // the fifth ends a sequence

// Signal codes of OEL.
inline constexpr std::uint8_t SIGNAL_LEFT = 1;
inline constexpr std::uint8_t SIGNAL_RIGHT = 2;
inline constexpr std::uint8_t SIGNAL_HAZARD = 14;
inline constexpr std::uint8_t SIGNAL_HOLD = 15; // lamps under blink control stop and hold

// Once more than SIGNAL_INTERVAL_US have passed since the last evaluation: acts on signal_code
// (inverts LED1, LED4 or both; clears the blink flags for codes 0 and 3..13; nothing for 15)
// and renews signal_timer with a reading taken after acting.
void lights_update_signals(LightState &state, std::int64_t now_us);

// Runs the flash step while a sequence is pending, then the steady-state rule.
void lights_update(LightState &state, std::int64_t now_us);

// One flash toggle of LED2 and LED3, once more than FLASH_INTERVAL_US have passed since
// flash_timer, renewing it with a reading taken after acting; the fifth toggle ends the
// sequence and takes one reading more. Called by lights_update.
void lights_flash_step(LightState &state, std::int64_t now_us);

// Gives every lamp that no other rule controls its steady value. Idempotent. Called by
// lights_update.
void lights_apply(LightState &state);

// The earliest monotonic_us() reading at which one of the rules will act: the next signal
// evaluation, or the next flash toggle while a sequence runs.
std::int64_t lights_next_due_us(const LightState &state);
