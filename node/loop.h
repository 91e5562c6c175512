// The receive loop: passes of the node until a stop request, each pass after a wait for a
// frame, the next due time or a signal.
#pragma once

#include "node/node.h"

// Runs the loop on a started `node` (node_setup done, node_socket bound, first claim sent,
// broadcast_timer taken; the signal handlers installed). Blocks SIGTERM, SIGINT, SIGALRM and
// SIGHUP for good but for the wait, which lets them in atomically (also when they were blocked
// before): a signal that comes during a pass is held until the next wait, which it then ends
// at once. The first pass runs at once;
// after that one pass per wake-up without a frame, and one per frame read (all that are queued,
// read with one call). Before each wait the frame log is flushed. No pass runs once
// stop_requested is seen set. Returns 0 on a stop request, 1 after a failed read of the socket
// ("CAN read: <reason>" on standard error); closes nothing of the node's. Asks for the
// socket's drop counter (can_receive_drop_counts) before the first pass (a line on standard
// error if it is refused); the counter of each batch read goes to receive_note_drops with the
// batch's last pass reading. Ends the process (status 1) when the wait or its timer fails.
int node_loop(Node &node);
