// The node's globals: one instance each, in static storage, for the life of the process.
//
// Start-up (node_setup) gives them their working values; after that they are changed on the
// loop's thread only, except the two flags, which only on_signal sets.
#pragma once

#include <csignal>
#include <cstdint>

#include <linux/can.h>

#include "j1939/address_claim.h"
#include "j1939/can_socket.h"
#include "lights/light_state.h"
#include "node/frame_log.h"

enum NodeState : int {
    NODE_CLAIMING = 1,     // first claim sent, waiting for the 250 ms claim timer
    NODE_RUNNING = 2,      // claim timer fired while claiming; Lighting Data goes out
    NODE_CANNOT_CLAIM = 3, // no address left; the node holds 254 for good
};

// Our J1939 NAME. Lower NAMEs win arbitration.
inline constexpr std::uint64_t NODE_NAME = 0x110409000C020040ULL;
inline constexpr std::uint8_t NODE_START_ADDRESS = 127;
inline constexpr std::int64_t MOVE_PAUSE_US = 250000;

extern std::uint64_t node_name;     // ours once start-up has set it (NODE_NAME), 0 before
extern std::uint8_t source_address; // current address; changed only through the claim logic
extern volatile std::sig_atomic_t stop_requested;      // 1 on SIGINT or SIGTERM
extern volatile std::sig_atomic_t claim_timer_expired; // 1 once the claim timer has fired
extern NodeState node_state;
extern can_frame claim_frame; // our Address Claimed message as last written
extern bool claim_pending;    // a claim refused for a full transmit queue still has to go out

extern int node_socket;              // the bound CAN socket; -1 before start-up
extern LightState light_state;       // the lamps and their rules' state
extern AddressTable address_table;   // where the node may move to
extern FrameLog frame_log;           // every received frame
extern std::int64_t broadcast_timer; // monotonic_us() of the last Lighting Data sent
extern bool transmit_refusing;       // between a refused write and the next one that goes out
extern bool same_name_reported;      // another node with our NAME was reported once
extern bool claim_sent;              // a claim of ours has gone out since start-up
extern CanBusState bus_state;        // as the controller's error frames last named it
// After a move to a new address the node waits MOVE_PAUSE_US after that claim before it sends
// anything else: move_pause is set from the claim's monotonic_us() reading, move_claim_us.
extern bool move_pause;
extern std::int64_t move_claim_us;

// Puts every global back to its value at process start: the frame log and the PWM files are
// closed. For test fixtures and the fuzz target; the process starts with these values.
void node_globals_reset();

// Start-up: node_globals_reset, then the node bound to `socket` and logging to `log` (which it
// owns from now on), the lamps initialised (two clock readings), node_name `name` and the
// address table for NODE_START_ADDRESS. Sends nothing.
void node_setup(int socket, const FrameLog &log, std::uint64_t name);
