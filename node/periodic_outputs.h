// The step that follows the receive step of every loop pass: lamp rules, LEDs, status line,
// claim timer, Lighting Data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lights/light_state.h"

inline constexpr std::int64_t BROADCAST_INTERVAL_US = 100000; // Lighting Data at most this often

// "LEDs: [o] [x] [x] [o] State: [2] SA: [127]\r" and its NUL.
inline constexpr std::size_t STATUS_LINE_MAX = 64;

// Formats the status line: each lamp "o" when on (non-zero) and "x" when off, the node state,
// the source address with at least three digits. Ends in a carriage return, no line feed.
int node_format_status(char *out, const std::uint8_t led[4], int state, std::uint8_t address);

// One pass's outputs, in this order: writes a claim still pending from a refusal; runs the
// lamp rules; refreshes the four duties (a duty the channel already holds is not rewritten);
// prints the status line (flushed when it changed); moves from
// NODE_CLAIMING to NODE_RUNNING once the claim timer has fired (that pass sends nothing); and
// in NODE_RUNNING sends Lighting Data once more than BROADCAST_INTERVAL_US have passed since
// `broadcast_timer` (a monotonic_us() reading), renewing it after the send. A frame refused
// for a full queue is dropped and paced as if sent. Ends the process (status 1) when a frame
// cannot be written for any other reason.
void node_periodic_outputs(int socket, LightState &lights, std::int64_t &broadcast_timer);

// The monotonic_us() reading by which the next pass must run, so that the loop can sleep until
// then unless a frame or a signal comes first: the next lamp rule, the next Lighting Data
// while running, a retry of a refused claim, or at once when the claim timer has fired.
std::int64_t node_next_wake_us(const LightState &lights, std::int64_t broadcast_timer,
                               std::int64_t now_us);
