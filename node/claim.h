// The node's claim on its address: every write of Node's claim part goes through here.
//
// - The decisions are j1939/address_claim.h's; this module keeps their state and sends our
//   claims (node_transmit on the I/O part).
// - A function that sends returns a PassStatus: a claim that cannot be written for any reason
//   but a full queue is a failure with its message; a refusal leaves claim_pending set.
// - Times are monotonic_us() readings; calls from the loop's thread only.
#pragma once

#include <cstdint>

#include "node/node.h"

inline constexpr char CLAIM_FAILED_INITIAL[] = "could not sent initial request";
inline constexpr char CLAIM_FAILED_REQUEST[] = "could not sent claim for request";
inline constexpr char CLAIM_FAILED_COMMANDED[] = "could not sent claim for commanded address";

// Start-up on a claim as built: node_name `name`, the address table for NODE_START_ADDRESS,
// random_state seeded from `name` alone.
void claim_init(NodeClaim &claim, std::uint64_t name);

// Seeds random_state from node_name and `entropy` (start-up: the system's random bytes).
void claim_seed(NodeClaim &claim, std::uint64_t entropy);

// The claim timer has fired: the loop copies the signal's flag in before a pass.
void claim_note_timer_expired(NodeClaim &claim);

// The one test of whether the node may send anything but a claim at `now_us`: running, and
// not in the pause after a move (more than MOVE_PAUSE_US after that claim ends it).
bool claim_may_send(const NodeClaim &claim, std::int64_t now_us);

// Our claim is owed once more (a controller restart, a transmit queue that takes frames
// again): the pending claim step sends it.
void claim_send_again(NodeClaim &claim);

// Whether received frames dropped at `now_us` may have held a claim for our address that we
// had to answer (a lower NAME's, which we had to move for, or a higher one's, which we had to
// defend against): the node holds an address (not 254), and within DROP_CLAIM_QUESTIONED_US it
// claimed an address new to it (start-up, a move, a command) or heard a claim that was news
// (address_claim_is_news). In a settled fleet no claim is news, so that drops that go on there
// ask for no claims; and a claim again for the address held is news to nobody.
bool claim_drops_may_hide_claim(const NodeClaim &claim, std::int64_t now_us);

// Composes our claim from source_address and node_name and writes it.
// - Sent: claim_pending cleared, claim_sent set, the claim recorded in violation (one clock
//   reading).
// - Refused for a full queue: claim_pending set; PASS_GO_ON.
// - Failed otherwise: pass_failure(`failure`).
PassStatus claim_send(NodeClaim &claim, NodeIo &io, const char *failure);

// The pass's claim steps at `now_us`, in this order:
// - a defence held back (defence_owed: claimers of the window not heard claiming elsewhere
//   since) becomes the pending claim once address_defence_due says
//   so; claim_defence_due_us is that time (INT64_MAX when none is owed);
// - a pending claim is written again (failing as the first claim while none has gone out,
//   else as a claim for a Request);
// - at 254, a Cannot Claim owed (to a Request, or for the claim that took the last address),
//   once cannot_claim_due_us has come (another one owed is then due a new random delay later);
// - NODE_CLAIMING moves to NODE_RUNNING once the claim timer has fired.
void claim_defence_step(NodeClaim &claim, std::int64_t now_us);
std::int64_t claim_defence_due_us(const NodeClaim &claim);
PassStatus claim_send_pending(NodeClaim &claim, NodeIo &io);
PassStatus claim_cannot_claim_step(NodeClaim &claim, NodeIo &io, std::int64_t now_us);
void claim_timer_step(NodeClaim &claim);

// Forgets the pause after a move once it is over at `now_us`.
void claim_pause_step(NodeClaim &claim, std::int64_t now_us);

// An Address Claimed from `claimer` with `claimer_name`, as handle_address_claimed decides it:
// - the table and our address updated; our claim sent when the outcome asks for it (a defence
//   at once when address_defence_due says so, else held back in defence_owed), and a move to a new
//   address starts the pause after a move;
// - another node with our NAME is said once on standard error (and recorded in violation);
// - no address left: NODE_CANNOT_CLAIM and "\nAddresses exhausted!\n" on standard error; the
//   Cannot Claim is owed, as to a Request at 254 (claim_answer_request), after its random delay.
PassStatus claim_on_address_claimed(NodeClaim &claim, NodeIo &io, std::uint8_t claimer,
                                    std::uint64_t claimer_name);

// A frame that is no claim came from `source`: that address is in use; from ours, our claim
// goes out again when address_violation_claim says so.
PassStatus claim_on_source(NodeClaim &claim, NodeIo &io, std::uint8_t source);

// A Request for Address Claimed that answer_request answered with REQUEST_ANSWER_CLAIM: our
// claim at once, or at 254 a Cannot Claim owed (after a random delay, at most
// CANNOT_CLAIM_ANSWERS_MAX of them), so that nodes that cannot claim do not all answer at once.
PassStatus claim_answer_request(NodeClaim &claim, NodeIo &io);

// A Commanded Address for us whose EOMA has not gone out yet: held in command_pending and
// commanded_address until the caller takes it with claim_take_commanded.
void claim_hold_command(NodeClaim &claim, std::uint8_t address);

// Takes `address` (0..253) on a Commanded Address, at once:
// - command_pending cleared; the table holds our NAME there; a node at 254 is running again;
// - our claim answers the command, also when it names the address held;
// - a move to another address starts the pause after a move.
PassStatus claim_take_commanded(NodeClaim &claim, NodeIo &io, std::uint8_t address);
