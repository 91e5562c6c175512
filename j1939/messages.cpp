/*
 * Reads and writes message fields with shifts, so the host's byte order does not matter. The
 * readers do not check how many bytes arrived; message_length_needed gives the count to compare
 * with beforehand. The composers start from one zeroed broadcast frame and fill in its data bytes.
 */
#include "j1939/messages.h"

#include "j1939/identifier.h"

namespace {

can_frame eight_byte_frame(std::uint8_t priority, std::uint32_t pgn, std::uint8_t source)
{
    can_frame f{};
    // The global destination lands in PS for the PDU1 PGNs, such as 0xEE00; for PDU2 the encoder
    // ignores it.
    f.can_id = encode_identifier({priority, pgn, J1939_GLOBAL_ADDRESS, source});
    f.len = J1939_DLC;
    return f;
}

} // namespace

// Least significant byte first, as J1939-81 and every other node on the bus read it: two
// nodes that read each other's NAME in different orders could both think they win.
std::uint64_t name_from_data(const std::uint8_t data[8])
{
    std::uint64_t name = 0;
    // Starting at byte 7 lets each shift push the earlier bytes up, so byte 0 ends lowest.
    for (int i = 7; i >= 0; i--)
        name = (name << 8) | data[i];
    return name;
}

void name_to_data(std::uint64_t name, std::uint8_t data[8])
{
    for (int i = 0; i < 8; i++) {
        data[i] = static_cast<std::uint8_t>(name & 0xFF);
        name >>= 8;
    }
}

std::uint8_t message_length_needed(std::uint32_t pgn)
{
    switch (pgn) {
    case PGN_ADDRESS_CLAIMED:
        return 8; // the whole NAME
    case PGN_REQUEST:
        return 3; // the requested PGN
    case PGN_CCVS:
        return 5; // up to the lights switch in data[4]
    case PGN_OEL:
        return 2; // the signal code in data[1]
    default:
        return 0;
    }
}

std::uint16_t ccvs_speed(const std::uint8_t data[8])
{
    // The bytes widen to int before the shift, so the high one is kept: 0x00, 0x50 reads as
    // 0x5000, 20480.
    return static_cast<std::uint16_t>(data[2] | (data[3] << 8));
}

std::uint8_t ccvs_lights_switch(const std::uint8_t data[8])
{
    return static_cast<std::uint8_t>((data[4] >> 2) & 3);
}

std::uint8_t oel_signal_code(const std::uint8_t data[8])
{
    return static_cast<std::uint8_t>(data[1] >> 4);
}

std::uint32_t request_pgn(const std::uint8_t data[8])
{
    // All 24 bits are returned without masking to 18, so a value with higher bits set equals none
    // of the PGN constants here.
    return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16;
}

can_frame acknowledgment_compose(std::uint8_t control, std::uint32_t pgn, std::uint8_t requester,
                                 std::uint8_t source)
{
    can_frame f = eight_byte_frame(ACKNOWLEDGMENT_PRIORITY, PGN_ACKNOWLEDGMENT, source);
    f.data[0] = control;
    f.data[1] = 0xFF;
    f.data[2] = 0xFF;
    f.data[3] = 0xFF;
    // The frame goes to all nodes, so its identifier cannot show whose Request is answered; this
    // byte does.
    f.data[4] = requester;
    f.data[5] = static_cast<std::uint8_t>(pgn & 0xFF);
    f.data[6] = static_cast<std::uint8_t>((pgn >> 8) & 0xFF);
    f.data[7] = static_cast<std::uint8_t>((pgn >> 16) & 0xFF);
    return f;
}

can_frame nack_compose(std::uint32_t pgn, std::uint8_t requester, std::uint8_t source)
{
    return acknowledgment_compose(ACK_NEGATIVE, pgn, requester, source);
}

can_frame address_claimed_compose(std::uint64_t name, std::uint8_t source)
{
    can_frame f = eight_byte_frame(ADDRESS_CLAIMED_PRIORITY, PGN_ADDRESS_CLAIMED, source);
    name_to_data(name, f.data);
    return f;
}

can_frame lighting_data_compose(const std::uint8_t led[4], std::uint8_t source)
{
    can_frame f = eight_byte_frame(LIGHTING_DATA_PRIORITY, PGN_LIGHTING_DATA, source);
    // Entries {1, 0, 0, 5} give 00 FF 00 00 00 00 00 FF; the even bytes keep the zeros of the new
    // frame.
    for (int n = 0; n < 4; n++)
        f.data[2 * n + 1] = led[n] ? 0xFF : 0x00;
    return f;
}
