/*
 * Converts between the 29-bit identifier and its fields by shifts and masks; in both directions PF
 * decides whether the PS byte is a destination or part of the PGN.
 */
#include "j1939/identifier.h"

J1939Id decode_identifier(std::uint32_t id)
{
    J1939Id out{};
    out.priority = static_cast<std::uint8_t>((id >> 26) & 7);
    const auto pf = static_cast<std::uint8_t>((id >> 16) & 0xFF);
    if (j1939_pf_is_pdu1(pf)) {
        // PS is the destination, not part of the PGN.
        out.pgn = (id >> 8) & 0x3FF00;
        out.destination = static_cast<std::uint8_t>((id >> 8) & 0xFF);
    } else {
        out.pgn = (id >> 8) & 0x3FFFF;
        out.destination = J1939_GLOBAL_ADDRESS;
    }
    out.source = static_cast<std::uint8_t>(id & 0xFF);
    return out;
}

canid_t encode_identifier(const J1939Id &id)
{
    const auto pf = static_cast<std::uint8_t>((id.pgn >> 8) & 0xFF);
    std::uint32_t pgn_bits = id.pgn & 0x3FFFF;
    // The low PGN byte is cleared first, or its bits would mix with the address: PGN 0xEA00 to
    // 0x80 becomes 0xEA80.
    if (j1939_pf_is_pdu1(pf))
        pgn_bits = (pgn_bits & 0x3FF00) | id.destination;
    return ((std::uint32_t{id.priority} & 7) << 26) | (pgn_bits << 8) | id.source | CAN_EFF_FLAG;
}
