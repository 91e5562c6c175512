// Wire layouts of the J1939 messages the node reads or sends.
//
// Data byte n is data[n], counted from 0; bit 0 is the least significant bit. These are this
// node's own layouts (the NAME byte order and the lamp bytes in particular): pure functions on
// the eight data bytes, and composers that give whole frames ready to send.
#pragma once

#include <cstdint>

#include <linux/can.h>

inline constexpr std::uint32_t PGN_ADDRESS_CLAIMED = 0xEE00; // 60928, PDU1
inline constexpr std::uint32_t PGN_REQUEST = 0xEA00;         // 59904, PDU1
inline constexpr std::uint32_t PGN_ACKNOWLEDGMENT = 0xE800;  // 59392, PDU1
inline constexpr std::uint32_t PGN_CCVS = 0xFEF1;            // 65265, vehicle speed
inline constexpr std::uint32_t PGN_OEL = 0xFDCC;             // 64972, external lights
inline constexpr std::uint32_t PGN_LIGHTING_DATA = 0xFE40;   // 65088, our broadcast

inline constexpr std::uint8_t ADDRESS_CLAIMED_PRIORITY = 6;
inline constexpr std::uint8_t LIGHTING_DATA_PRIORITY = 7;
inline constexpr std::uint8_t ACKNOWLEDGMENT_PRIORITY = 6;

inline constexpr std::uint8_t J1939_DLC = 8;

// NAME in data bytes 0..7, byte 0 the least significant (J1939-81): NAME 0x110409000C020040
// is 40 00 02 0C 00 09 04 11 on the wire.
std::uint64_t name_from_data(const std::uint8_t data[8]);
void name_to_data(std::uint64_t name, std::uint8_t data[8]);

// The data bytes a message needs for the fields the node reads (0 for a PGN it does not
// read): Address Claimed 8, Request 3, CCVS 5, OEL 2.
std::uint8_t message_length_needed(std::uint32_t pgn);

// CCVS: speed value, data[2] + 256 * data[3]; lights switch, bits 2-3 of data[4] (0 = off).
std::uint16_t ccvs_speed(const std::uint8_t data[8]);
std::uint8_t ccvs_lights_switch(const std::uint8_t data[8]);

// OEL: signal code, bits 4-7 of data[1].
std::uint8_t oel_signal_code(const std::uint8_t data[8]);

// Request: the requested PGN in data bytes 0-2, least significant byte first.
std::uint32_t request_pgn(const std::uint8_t data[8]);

// Address Claimed from `source` to all, carrying `name`: priority 6, eight data bytes.
can_frame address_claimed_compose(std::uint64_t name, std::uint8_t source);

// Acknowledgment control bytes, data[0].
inline constexpr std::uint8_t ACK_POSITIVE = 0;
inline constexpr std::uint8_t ACK_NEGATIVE = 1;
inline constexpr std::uint8_t ACK_CANNOT_RESPOND = 3; // busy now: the requester may ask again

// Acknowledgment from `source` to all for a Request of `pgn` from `requester`, with control
// byte `control`; the layout below, as for the NACK.
can_frame acknowledgment_compose(std::uint8_t control, std::uint32_t pgn, std::uint8_t requester,
                                 std::uint8_t source);

// NACK from `source` to all for a Request of `pgn` from `requester`: Acknowledgment with
// control byte 1, group function 0xFF, bytes 2-3 0xFF, byte 4 the requester's address, bytes
// 5-7 the PGN least significant byte first. Priority 6, eight data bytes.
can_frame nack_compose(std::uint32_t pgn, std::uint8_t requester, std::uint8_t source);

// Lighting Data from `source`: lamp n (0..3) on gives 0xFF in data[2n+1], off 0x00; the even
// bytes are 0. A lamp counts as on when its entry is non-zero. Priority 7, eight data bytes.
can_frame lighting_data_compose(const std::uint8_t led[4], std::uint8_t source);
