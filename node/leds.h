// The four LEDs as the node drives them: brought up once at start-up, then one duty per lamp
// on every pass.
#pragma once

#include <cstdint>

#include "pwm/pwm_channel.h"

// Start-up: opens the channel table, then for channel 1, 2, 3 and 4 in turn writes the period
// ("1000" with its NUL), the off duty and enable 1. A channel with a file that did not open is
// said once on standard error ("LED<n> not driven: <path>: <reason>"); the node runs on without
// it. `root` stands in for "/" (tests pass a temporary tree; the node passes "").
void leds_start(PwmChannels &channels, const char *root);

// The duty of LED n from led[n - 1]: on for any non-zero entry, off for zero. A duty the
// channel already holds is not rewritten (pwm_refresh_duty).
void leds_refresh(PwmChannels &channels, const std::uint8_t led[4]);
