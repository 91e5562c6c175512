// Data fields of the two light inputs, for tests.
#pragma once

#include <array>
#include <cstdint>

using Data8 = std::array<std::uint8_t, 8>;

// CCVS with `lights_switch` (0..3) in bits 2-3 of byte 4 and `speed` in bytes 2-3; the bits the
// node does not read are set, so that a rule that reads them shows up.
inline Data8 ccvs(std::uint8_t lights_switch, std::uint16_t speed)
{
    return {0xFF,
            0xFF,
            static_cast<std::uint8_t>(speed & 0xFF),
            static_cast<std::uint8_t>(speed >> 8),
            static_cast<std::uint8_t>(0xF3 | (lights_switch << 2)),
            0xFF,
            0xFF,
            0xFF};
}

// OEL with `code` in bits 4-7 of byte 1.
inline Data8 oel(std::uint8_t code)
{
    return {0xFF, static_cast<std::uint8_t>((code << 4) | 0x0F), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF};
}
