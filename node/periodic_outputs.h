// The step that follows the receive step of every loop pass, and when it next has work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "node/node.h"

inline constexpr std::int64_t BROADCAST_INTERVAL_US = 100000; // Lighting Data at most this often
inline constexpr std::int64_t CLAIM_RETRY_US = 10000; // a claim refused for a full queue, again

// One pass's outputs of `node` at `now_us` (the pass's monotonic_us() reading), in this order:
// - what the receive path held back, once due (receive_release_held);
// - the claim steps (node/claim.h): a claim still pending from a refusal or a restart; at 254,
//   a Cannot Claim owed (to a Request, or for the claim that took the last address) once it
//   is due;
// - the lamp rules; the four duties (leds_refresh: a duty the channel already holds is not
//   rewritten); the status line (written when it changed; not under a service manager,
//   node.notify.managed);
// - either the move from NODE_CLAIMING to NODE_RUNNING once the claim timer has fired (that
//   pass sends nothing) or, in NODE_RUNNING, Lighting Data once more than
//   BROADCAST_INTERVAL_US have passed since broadcast_timer, which takes a reading after the
//   send, and none while claim_may_send says no;
// - the service step (node/service.h);
// - last what the service manager is owed (notify_pass: READY=1, the status text, the
//   watchdog's ping; node/notify.h).
// A frame refused for a full queue is dropped and paced as if sent. A frame that cannot be
// written for any other reason is a failure: the steps after it are not taken.
PassStatus node_periodic_outputs(Node &node, std::int64_t now_us);

// The monotonic_us() reading by which the next pass must run, seen from `now_us`: the
// earliest time at which one of the steps above has work. The loop sleeps until then unless a
// frame or a signal comes first.
std::int64_t node_next_wake_us(const Node &node, std::int64_t now_us);
