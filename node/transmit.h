// Every frame the node sends goes out here, on the node's socket, and so do our claims.
#pragma once

#include <cstdint>

#include <linux/can.h>

#include "can/can_socket.h"
#include "node/node.h"

// can_send on node.node_socket. The first refusal after a frame went through writes one line
// to standard error, and so does the first frame that goes through after refusals: a full queue
// is reported once, not once per frame (transmit_refusing tells which side we are on). When
// refusals end, claim_pending is set, so that our claim goes out once more.
CanSendResult node_transmit(Node &node, const can_frame &frame);

// Composes our claim frame from source_address and node_name and writes it. A refusal for a
// full transmit queue leaves claim_pending set, so that the periodic step writes the claim
// again. A claim that goes out is recorded in node.violation (one clock reading). Returns
// false only for a failure that must end the node.
bool send_claim_frame(Node &node);

// Writes a refused claim again while claim_pending is set; false as for send_claim_frame.
bool send_pending_claim(Node &node);

// send_claim_frame, ending the process (status 1) with `message` when it fails.
void send_claim_or_die(Node &node, const char *message);

// While the pause after a move to a new address holds at `now_us` (a monotonic_us() reading):
// nothing but claims goes out until more than MOVE_PAUSE_US after that claim.
bool node_pausing_after_move(const Node &node, std::int64_t now_us);
