// J1939-81 network management beside address claiming: Commanded Address decoding. Pure.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t PGN_COMMANDED_ADDRESS = 0xFED8; // 65240, 9 bytes, by TP
inline constexpr std::uint16_t COMMANDED_ADDRESS_BYTES = 9;

struct CommandedAddress {
    std::uint64_t name;   // the NAME of the node commanded
    std::uint8_t address; // the address it is to claim, 0..253
};

// Commanded Address: data bytes 0-7 the NAME, byte 0 the least significant (as in Address
// Claimed), byte 8 the new address. False, `out` untouched, when `length` is under 9 or the
// address is the null or global address (no address to claim). Bytes beyond 9 are not read.
bool commanded_address_decode(const std::uint8_t *data, std::uint16_t length,
                              CommandedAddress &out);
