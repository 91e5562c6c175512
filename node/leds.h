// The four LEDs as the node drives them: brought up once at start-up, then one duty per lamp
// on every pass.
#pragma once

#include <cstdint>

#include "pwm/pwm_channel.h"

// Start-up: opens the channel table, then for channel 1, 2, 3 and 4 in turn:
// - all five files open: writes the period ("1000" with its NUL), the off duty and enable 1;
// - a file that did not open, the pin-mux `state` as any other: the LED is not driven. It is
//   said once on standard error ("LED<n> not driven: <path>: <reason>"), none of its files is
//   written, now or later, and its channel stays `failing` (its DTC is active); the node runs
//   on without it.
// `root` stands in for "/" (tests pass a temporary tree; the node passes "").
void leds_start(PwmChannels &channels, const char *root);

// Which LEDs a failed duty write has left undriven (LED n at not_driven[n - 1]), so that each
// such episode is said once. All false as built.
struct LedFaults {
    bool not_driven[PWM_CHANNELS];
};

enum LedLine {
    LED_LINE_NONE,
    LED_LINE_NOT_DRIVEN,   // the first failed write of an episode
    LED_LINE_DRIVEN_AGAIN, // the first write that succeeds after it
};

// Pure: the line that a duty write's outcome (`written`: the whole duty went out) calls for on
// an LED that a failed write had (`not_driven`) or had not left undriven; updates not_driven.
LedLine led_fault_step(bool &not_driven, bool written);

// The duty of LED n from led[n - 1], on for any non-zero entry, off for zero
// (pwm_refresh_duty):
// - a duty the channel already holds is not rewritten; a failed write is tried again on the
//   next pass;
// - the first failure of an episode is said on standard error ("LED<n> not driven: <path>:
//   <reason>", the duty file's path), and so is the first write that succeeds after it ("LED<n>
//   driven again");
// - a channel with a file that did not open at start-up is not written (leds_start's line said
//   so); one never opened fails every write, without a line.
void leds_refresh(PwmChannels &channels, LedFaults &faults, const std::uint8_t led[4]);
