// The receive path: what the node does with one frame read from the bus.
#pragma once

#include <cstdint>
#include <ctime>

#include <linux/can.h>

#include "node/frame_log.h"
#include "node/node.h"

// What `node` does with one received frame, as read, at calendar time `received_at`.
// - An error frame of the controller only reports the bus state (one monotonic_us() reading):
//   a line on standard error per change of state and per restart ("CAN bus-off", "CAN
//   error-passive", "CAN error-warning", "CAN controller restarted"), at most one a second of
//   each; one that comes sooner is held and counted into the next of its kind ("CAN bus-off
//   (37 more since the last line)"). A restart has our claim sent again, at most once per
//   RESTART_CLAIM_INTERVAL_US (a held one goes out when its time comes).
// - Any other frame is logged (receive_log_frame), has its identifier decoded, and is routed by
//   PGN to the claim (node/claim.h), the Request answers, the transport protocol
//   (node/service.h) or the lamp inputs; any frame but a claim also tells the claim that its
//   source address is in use (from our own address it may ask for our claim again).
// - Every bit pattern is valid input: a PGN without a route, a standard (11-bit, no
//   CAN_EFF_FLAG) frame, a remote frame and a frame too short for its fields are only logged.
// - An answer that cannot be written (for any reason but a full queue) is a failure; the
//   steps after it in this frame are not taken.
PassStatus dispatch_frame(Node &node, can_frame frame, std::time_t received_at);

// The frame-log entry of a received frame, as dispatch_frame writes it: the identifier's flag
// bits cleared; an error frame of the controller has none.
void receive_log_frame(FrameLog &log, can_frame frame, std::time_t received_at);

// The socket's drop counter (SO_RXQ_OVFL) as a frame read at `now_us` carried it. Frames the
// kernel dropped since the last reading get one line on standard error ("1234 received frames
// dropped by the kernel (receive queue full)"), at most one a second: those of a sooner
// reading are held for the next line. At least DROP_CLAIM_FRAMES new drops in one reading (a
// queue that overflowed) while claim_drops_may_hide_claim have our claim sent again
// (claim_send_again), at most once per DROP_CLAIM_INTERVAL_US: one that comes sooner is held and
// goes out when its time comes, if the claim may still have been hidden then.
void receive_note_drops(NodeBus &bus, NodeClaim &claim, std::uint32_t counter, std::int64_t now_us);

// What was held back above, once its time has come at `now_us`, at the start of each pass:
// - the drop line;
// - the line of the bus state or restart that came last (held lines of other kinds wait for
//   their next one, so that the last bus line says what the controller last reported);
// - the claim after a restart, and the one after drops (claim_send_again).
void receive_release_held(NodeBus &bus, NodeClaim &claim, std::int64_t now_us);

// The reading by which receive_release_held has something to do; INT64_MAX when nothing is
// held.
std::int64_t receive_held_due_us(const NodeBus &bus);
