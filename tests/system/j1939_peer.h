// What the peers send and what the node is expected to put on the bus.
#pragma once

#include <linux/can.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"

namespace systest {

constexpr std::uint64_t kNodeName = 0x110409000C020040ULL;
constexpr std::uint8_t kStartAddress = 127;
constexpr std::uint8_t kNullAddress = 254;
constexpr std::uint8_t kGlobal = 255;
constexpr std::uint8_t kPeerAddress = 0x21; // source address of the test's own peers

constexpr Micros kClaimTimerUs = 250'000;
constexpr Micros kBroadcastIntervalUs = 100'000;
constexpr Micros kFlashIntervalUs = 125'000;
constexpr Micros kSignalIntervalUs = 250'000;

// Address Claimed from `address` with `name`, data byte 0 the least significant byte, as every
// J1939 node reads it.
can_frame claim_frame(std::uint8_t address, std::uint64_t name);
// Request for `pgn` to `destination`.
can_frame request_frame(std::uint8_t destination, std::uint32_t pgn = 0xEE00,
                        std::uint8_t source = kPeerAddress);
// CCVS with the lights switch (0..3) and the speed value; every other bit "not available".
can_frame ccvs_frame(unsigned lights_switch, std::uint16_t speed);
// OEL with the signal code (0..15) in the high half of data byte 1.
can_frame oel_frame(unsigned signal_code);

// The NAME as the eight data bytes of a claim, and back: data byte 0 the least significant.
std::array<std::uint8_t, 8> name_bytes(std::uint64_t name);
std::uint64_t name_of(const can_frame &claim);

// Frames that the node sent (not our own echo).
bool is_node_claim(const BusFrame &f);
bool is_node_claim_from(const BusFrame &f, std::uint8_t address);
bool is_lighting_data(const BusFrame &f);
bool is_lighting_data_from(const BusFrame &f, std::uint8_t address);
std::uint8_t source_of(const BusFrame &f);
// The node's DM1 of every second while none of its LEDs fails: no trouble code.
bool is_dm1_without_dtc(const BusFrame &f);

// Lamp states of a Lighting Data frame, LED1 first; nothing when a lamp byte is neither 0x00
// nor 0xFF or a filler byte is not 0x00.
std::optional<std::array<bool, 4>> lamps_of(const BusFrame &lighting_data);

std::string hex(const can_frame &frame);
std::string describe(const BusFrame &f);
std::string describe(const std::vector<BusFrame> &frames);

// Status lines printed so far (the text between carriage returns, without "\r").
std::vector<std::string> status_lines(const std::string &out);
std::string status_line(const std::array<bool, 4> &lamps, int state, int address);

} // namespace systest
