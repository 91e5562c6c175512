// The node's globals: one instance each, in static storage, for the life of the process.
//
// Written by start-up (node/main.cpp), the signal handler (node/signals.h), the address-claim
// logic (j1939/address_claim.h) and the periodic step (node/periodic_outputs.h), all on the one
// thread of the process except the two flags, which only on_signal sets.
#pragma once

#include <csignal>
#include <cstdint>

#include <linux/can.h>

enum NodeState : int {
    NODE_CLAIMING = 1,     // first claim sent, waiting for the 250 ms claim timer
    NODE_RUNNING = 2,      // claim timer fired while claiming; Lighting Data goes out
    NODE_CANNOT_CLAIM = 3, // no address left; the node holds 254 for good
};

// Our J1939 NAME. Lower NAMEs win arbitration.
inline constexpr std::uint64_t NODE_NAME = 0x110409000C020040ULL;
inline constexpr std::uint8_t NODE_START_ADDRESS = 127;

extern std::uint64_t node_name;     // NODE_NAME once start-up has set it, 0 before
extern std::uint8_t source_address; // current address; changed only by the claim logic
extern volatile std::sig_atomic_t stop_requested;      // 1 on SIGINT or SIGTERM
extern volatile std::sig_atomic_t claim_timer_expired; // 1 once the claim timer has fired
extern int node_state;                                 // a NodeState
extern can_frame claim_frame;                          // our Address Claimed message

// A claim that the socket refused for a full transmit queue and that still has to go out.
extern bool claim_pending;

// Puts every global back to its value at process start, for test fixtures and the fuzz target.
void node_globals_reset();
