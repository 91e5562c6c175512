// The 29-bit J1939 identifier: priority, PGN, destination and source.
//
// Pure functions; callers pass the identifier with the three SocketCAN flag bits already
// cleared (the receive loop does that right after the read).
#pragma once

#include <cstdint>

#include <linux/can.h>

inline constexpr std::uint8_t J1939_GLOBAL_ADDRESS = 255; // destination "all nodes"
inline constexpr std::uint8_t J1939_NULL_ADDRESS = 254;   // a node that cannot claim one
inline constexpr std::uint32_t J1939_ID_MASK = 0x1FFFFFFF;

struct J1939Id {
    std::uint8_t priority;    // 0 highest .. 7 lowest
    std::uint32_t pgn;        // 18 bits: EDP, DP, PF and, for PDU2 only, PS
    std::uint8_t destination; // PS for PDU1, J1939_GLOBAL_ADDRESS for PDU2
    std::uint8_t source;
};

// PDU format 0..239 addresses one node (PDU1); 240..255 broadcasts a group (PDU2).
constexpr bool j1939_pf_is_pdu1(std::uint8_t pf)
{
    return pf <= 239;
}

constexpr bool j1939_address_is_global(std::uint8_t address)
{
    return address == J1939_GLOBAL_ADDRESS;
}

constexpr bool j1939_address_is_null(std::uint8_t address)
{
    return address == J1939_NULL_ADDRESS;
}

// Splits an identifier into its fields. Every 32-bit value decodes; nothing fails.
J1939Id decode_identifier(std::uint32_t id);

// The identifier of a frame to send, the one encoder beside the one decoder: priority, PGN and
// source in their bits and CAN_EFF_FLAG set. For a PDU1 PGN `destination` goes into PS; a PDU2
// PGN carries its own PS and `destination` is not used.
canid_t encode_identifier(const J1939Id &id);
