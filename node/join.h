// Joining the bus at start-up: a CAN socket bound to the interface, and the interface up,
// tried again and again.
//
// - Each failed try to create or bind the socket prints "Failed to create socket" on standard
//   output.
// - A line with the reason goes to standard error (CONSOLE_WARNING) only when the reason
//   differs from the one before, so that a node waiting for its interface says why once, not
//   every few seconds: "CAN socket: <reason>" while no socket can be created, "bind <iface>:
//   <reason>" while the bind fails, "<iface> is down; waiting for it to come up" while the
//   socket is bound but the interface is down. The service manager gets the same words as its
//   status text (notify_waiting).
// - A stop request (SIGTERM, SIGINT, SIGHUP, whose handlers main installs first) ends the wait
//   at once.
#pragma once

#include "node/notify.h"

inline constexpr unsigned JOIN_RETRY_S = 3; // between tries
inline constexpr int JOIN_FOREVER = 0;      // join_bus's max_tries: no limit

enum JoinStage { JOIN_SOCKET, JOIN_BIND, JOIN_LINK };

// The try that failed last and why.
struct JoinFailure {
    JoinStage stage;
    int reason; // errno; 0 before any failure
};

// Pure: true when a failure at `stage` with errno `reason` is news after `last`, which then
// becomes that failure; false for a repeat.
bool join_failure_is_new(JoinFailure &last, JoinStage stage, int reason);

// Pure: true when an interface with the flags `flags` (SIOCGIFFLAGS) takes the node's frames:
// IFF_UP, without which every write fails with ENETDOWN. IFF_RUNNING is not asked for: a
// controller that is up but bus-off has no carrier, and the running node follows that through
// its error frames.
bool join_link_is_up(unsigned flags);

// A socket bound to `iface` while it is up, after as many tries as it takes.
// - Tries: `max_tries` (or JOIN_FOREVER), `retry_s` seconds apart. While there is no socket
//   each try creates one again: CAN support may be loaded later, as the interface may appear
//   or come up later.
// - The socket is returned with no error pending; -1 when max_tries ran out or stop_requested
//   was set (the socket, if one was created, closed).
// - SIGTERM, SIGINT and SIGHUP are blocked but for the wait between tries, which they end; the
//   mask before is restored on return.
// - While it waits, `notify` carries the reason to the service manager.
int join_bus(const char *iface, unsigned retry_s, int max_tries, NodeNotify &notify);
