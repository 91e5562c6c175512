// The light logic's record and its two bus inputs, CCVS and OEL.
//
// The node keeps one LightState for the life of the process and passes it by reference to
// every light operation. The inputs take the values a message carries, already decoded, and
// only record them; lights/light_rules.h turns the record into lamp states over time.
#pragma once

#include <cstdint>

struct LightState {
    std::uint8_t led[4];       // LED1..LED4: 0 off, 1 on. LED1 left, LED4 right blinker;
                               // LED2 and LED3 the pair that flashes
    bool flash_done;           // a flash sequence ran to its end since the lamps came on
    bool lights_active;        // the last CCVS had the lights switch on
    bool flash_pending;        // a flash sequence is running
    std::uint8_t flash_count;  // toggles done in the running sequence, 0..4
    bool left_signal;          // LED1 is under blink control (left or hazard)
    bool right_signal;         // LED4 is under blink control (right or hazard)
    std::uint8_t signal_code;  // of the last OEL message, 0..15
    std::int64_t flash_timer;  // monotonic_us() when the flash rule last acted
    std::int64_t signal_timer; // monotonic_us() of the last signal evaluation
};

// Everything off and zero; flash_timer and then signal_timer take two fresh clock readings.
void lights_init(LightState &state);

// CCVS: lights switch (0..3) 0 switches off and ends a flash sequence; on, with a non-zero
// speed and no sequence done since the last switch-off, starts one.
void lights_on_ccvs(LightState &state, std::uint8_t lights_switch, std::uint16_t speed);

// OEL: stores the signal code (0..15) for the next signal evaluation.
void lights_on_oel(LightState &state, std::uint8_t signal_code);
