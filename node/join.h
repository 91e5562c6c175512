// Joining the bus at start-up: a CAN socket bound to the interface, tried again and again.
//
// Each failed try prints "Failed to create socket" on standard output, and a line with the
// reason on standard error only when the reason differs from the one before ("CAN socket:
// <reason>" while no socket can be created, "bind <iface>: <reason>" while the bind fails), so
// that a node waiting for its interface says why once, not every few seconds.
#pragma once

inline constexpr unsigned JOIN_RETRY_S = 3; // between tries
inline constexpr int JOIN_FOREVER = 0;      // join_bus's max_tries: no limit

enum JoinStage { JOIN_SOCKET, JOIN_BIND };

// The try that failed last and why.
struct JoinFailure {
    JoinStage stage;
    int reason; // errno; 0 before any failure
};

// Pure: true when a failure at `stage` with errno `reason` is news after `last`, which then
// becomes that failure; false for a repeat.
bool join_failure_is_new(JoinFailure &last, JoinStage stage, int reason);

// A socket bound to `iface`, after as many tries as it takes (`max_tries`, or JOIN_FOREVER),
// `retry_s` seconds apart; -1 when max_tries ran out (the socket, if one was created, closed).
// While there is no socket each try creates one again: CAN support may be loaded later, as the
// interface may appear later.
int join_bus(const char *iface, unsigned retry_s, int max_tries);
