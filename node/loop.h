// The receive loop: passes of the node until a stop request, each pass after a wait for a
// frame, the next due time or a signal.
#pragma once

#include "node/node.h"

// Runs the loop on a started `node` (node_setup done, node_socket bound, first claim sent,
// broadcast_timer taken; the signal handlers installed).
// - Signals: SIGTERM, SIGINT, SIGALRM and SIGHUP are blocked for good but for the wait, which
//   lets them in atomically (also when they were blocked before): a signal that comes during
//   a pass is held until the next wait, which it then ends at once. After each wait (and before
//   the first pass) the claim timer's flag is copied into the claim (claim_note_timer_expired).
// - Passes: the first at once; then one per wake-up without a frame, and one per frame read
//   (all that are queued, read with one call). No pass runs once stop_requested is seen set.
// - The frame log is flushed before each wait, and at the end after a failure.
// - The socket's drop counter is asked for (can_receive_drop_counts) before the first pass (a
//   line on standard error if it is refused); the counter of each batch read goes to
//   receive_note_drops with the batch's last pass reading.
// - Returns 0 on a stop request. Returns 1 after a failure: a failed read of the socket
//   ("CAN read: <reason>" on standard error), a failed pass or a failed wait or wake timer (the
//   line of console_fail_line). The frames of the batch in hand, also those after the pass
//   that failed, are in the log first. Closes nothing of the node's.
int node_loop(Node &node);
