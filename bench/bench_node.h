// The node as the bench tools see it from the bus and from its LED1 duty file, and the
// yardstick loop's frame.
#pragma once

#include <cstdint>

#include <linux/can.h>

constexpr canid_t YARDSTICK_ID = 0x18FF5500;         // what the yardstick loop sends
constexpr canid_t LIGHTING_DATA_MASKED = 0x1CFE4000; // the node's broadcast, any source
constexpr canid_t CCVS_ID = 0x18FEF121;              // CCVS from source address 0x21
constexpr std::uint8_t LIGHTS_ON = 0x04; // CCVS data byte 4: lights switch 1 (bits 2 and 3)

// Whether `id` (without flags) is Lighting Data from any source.
bool is_lighting_data(canid_t id);

// Whether `f` is CCVS (PGN 0xFEF1) from any source.
bool is_ccvs(const can_frame &f);

// LED1's duty text for the lamps on and off: what the node writes, and so the floor too.
const char *duty_text(bool on);
