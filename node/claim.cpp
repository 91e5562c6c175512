#include "node/claim.h"

#include "j1939/address_claim.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "lights/light_clock.h"
#include "node/console.h"
#include "node/transmit.h"

namespace {

constexpr char EXHAUSTED_MESSAGE[] = "\nAddresses exhausted!\n";

bool pausing_after_move(const NodeClaim &claim, std::int64_t now_us)
{
    return claim.move_pause && !interval_elapsed(now_us, claim.move_claim_us, MOVE_PAUSE_US);
}

// The fleet's addresses are in question: a claim heard was news, or ours is for an address new
// to us.
void note_questioned(NodeClaim &claim)
{
    claim.questioned = true;
    claim.questioned_us = monotonic_us();
}

// A node that claims a new address keeps quiet for a while after that claim, so that a
// contender can still object before traffic comes from it.
void start_move_pause(NodeClaim &claim)
{
    claim.move_pause = true;
    claim.move_claim_us = monotonic_us();
    note_questioned(claim);
}

// A Cannot Claim owed, sent by the periodic step after the pseudo-random delay of 0-153 ms:
// nodes that lose their last address to one claim, or answer one Request, do not all send
// at once.
void owe_cannot_claim(NodeClaim &claim)
{
    if (claim.cannot_claim_answers == 0)
        claim.cannot_claim_due_us =
            cannot_claim_due_us(monotonic_us(), claim_random_byte(claim.random_state));
    if (claim.cannot_claim_answers < CANNOT_CLAIM_ANSWERS_MAX)
        claim.cannot_claim_answers++;
}

// A claim of a higher NAME for our address within the window of our last claim.
void owe_defence(NodeClaim &claim, std::uint64_t name)
{
    for (int n = 0; n < claim.defence_owed; n++) {
        if (claim.defence_names[n] == name)
            return;
    }
    if (claim.defence_owed == DEFENCE_NAMES_MAX) {
        // The oldest goes: it has had the longest to read our claim and move.
        for (int n = 1; n < DEFENCE_NAMES_MAX; n++)
            claim.defence_names[n - 1] = claim.defence_names[n];
        claim.defence_owed--;
    }
    claim.defence_names[claim.defence_owed++] = name;
}

// A claimer that has since claimed another address (or 254) read ours and moved: it needs no
// defence.
void forget_defence(NodeClaim &claim, std::uint64_t name)
{
    for (int n = 0; n < claim.defence_owed; n++) {
        if (claim.defence_names[n] == name) {
            claim.defence_names[n] = claim.defence_names[--claim.defence_owed];
            return;
        }
    }
}

} // namespace

void claim_init(NodeClaim &claim, std::uint64_t name)
{
    claim.node_name = name;
    claim.address_table = address_table_init(claim.source_address, name);
    claim.random_state = claim_random_seed(name, 0);
}

void claim_seed(NodeClaim &claim, std::uint64_t entropy)
{
    claim.random_state = claim_random_seed(claim.node_name, entropy);
}

void claim_note_timer_expired(NodeClaim &claim)
{
    claim.timer_expired = true;
}

bool claim_may_send(const NodeClaim &claim, std::int64_t now_us)
{
    return claim.node_state == NODE_RUNNING && !pausing_after_move(claim, now_us);
}

void claim_send_again(NodeClaim &claim)
{
    claim.claim_pending = true;
}

bool claim_drops_may_hide_claim(const NodeClaim &claim, std::int64_t now_us)
{
    return !j1939_address_is_null(claim.source_address) && claim.questioned &&
           !interval_elapsed(now_us, claim.questioned_us, DROP_CLAIM_QUESTIONED_US);
}

PassStatus claim_send(NodeClaim &claim, NodeIo &io, const char *failure)
{
    const can_frame claim_frame = address_claimed_compose(claim.node_name, claim.source_address);
    switch (node_transmit(io, claim, claim_frame)) {
    case CAN_SEND_OK:
        if (!claim.claim_sent)
            note_questioned(claim); // the first claim, for the address we start at
        claim.claim_pending = false;
        claim.defence_owed = 0; // any claim of ours answers the claims it was owed to
        claim.claim_sent = true;
        claim.violation.claimed = true;
        claim.violation.claim_us = monotonic_us();
        return PASS_GO_ON;
    case CAN_SEND_REFUSED:
        claim.claim_pending = true;
        return PASS_GO_ON;
    case CAN_SEND_FAILED:
        break;
    }
    return pass_failure(failure);
}

void claim_defence_step(NodeClaim &claim, std::int64_t now_us)
{
    if (claim.defence_owed == 0 || !address_defence_due(claim.violation, now_us))
        return;
    claim.defence_owed = 0;
    claim.claim_pending = true;
}

std::int64_t claim_defence_due_us(const NodeClaim &claim)
{
    return claim.defence_owed > 0 ? interval_due_us(claim.violation.claim_us, VIOLATION_SETTLE_US)
                                  : INT64_MAX;
}

PassStatus claim_send_pending(NodeClaim &claim, NodeIo &io)
{
    if (!claim.claim_pending)
        return PASS_GO_ON;
    // The first claim may be the one held back; it fails as the first claim does.
    return claim_send(claim, io, claim.claim_sent ? CLAIM_FAILED_REQUEST : CLAIM_FAILED_INITIAL);
}

PassStatus claim_cannot_claim_step(NodeClaim &claim, NodeIo &io, std::int64_t now_us)
{
    if (claim.cannot_claim_answers == 0 || now_us < claim.cannot_claim_due_us)
        return PASS_GO_ON;
    const PassStatus sent = claim_send(claim, io, CLAIM_FAILED_REQUEST);
    if (sent.failure)
        return sent;
    if (--claim.cannot_claim_answers > 0)
        claim.cannot_claim_due_us =
            cannot_claim_due_us(now_us, claim_random_byte(claim.random_state));
    return PASS_GO_ON;
}

void claim_timer_step(NodeClaim &claim)
{
    if (claim.node_state == NODE_CLAIMING && claim.timer_expired)
        claim.node_state = NODE_RUNNING;
}

void claim_pause_step(NodeClaim &claim, std::int64_t now_us)
{
    if (!pausing_after_move(claim, now_us))
        claim.move_pause = false;
}

PassStatus claim_on_address_claimed(NodeClaim &claim, NodeIo &io, std::uint8_t claimer,
                                    std::uint64_t claimer_name)
{
    const std::uint8_t address_before = claim.source_address;
    if (claimer != claim.source_address)
        forget_defence(claim, claimer_name);
    // A claim for our address is news to us whatever the table says: we defend or move.
    if (claimer_name != claim.node_name &&
        (claimer == address_before ||
         address_claim_is_news(claim.address_table, claimer, claimer_name)))
        note_questioned(claim);
    const ClaimOutcome outcome = handle_address_claimed(claim.source_address, claim.node_name,
                                                        claimer, claimer_name, claim.address_table);
    if (outcome.same_name)
        claim.violation.same_name_at = claimer;
    if (outcome.same_name && !claim.same_name_reported) {
        claim.same_name_reported = true;
        console_warn("another node claims address %u with this node's NAME", claimer);
    }
    if (outcome.exhausted) {
        claim.node_state = NODE_CANNOT_CLAIM;
        console_line(CONSOLE_WARNING, "%s", EXHAUSTED_MESSAGE);
    }
    if (!outcome.send_claim)
        return PASS_GO_ON;
    if (outcome.exhausted) {
        owe_cannot_claim(claim);
        return PASS_GO_ON;
    }
    // Within the window of our last claim the claimer may have sent before it read ours: one
    // defence when the window is over answers every claim of it, including a newcomer's that
    // never heard ours.
    if (claim.source_address == address_before &&
        !address_defence_due(claim.violation, monotonic_us())) {
        owe_defence(claim, claimer_name);
        return PASS_GO_ON;
    }
    const PassStatus sent = claim_send(claim, io, CLAIM_FAILED_REQUEST);
    if (sent.failure)
        return sent;
    if (claim.source_address != address_before)
        start_move_pause(claim);
    return PASS_GO_ON;
}

PassStatus claim_on_source(NodeClaim &claim, NodeIo &io, std::uint8_t source)
{
    address_table_note_source(claim.address_table, source, claim.source_address);
    // Only a frame from our own address can be a violation, and only that one needs the clock.
    if (source != claim.source_address)
        return PASS_GO_ON;
    if (!address_violation_claim(claim.violation, claim.source_address, source, monotonic_us()))
        return PASS_GO_ON;
    return claim_send(claim, io, CLAIM_FAILED_REQUEST);
}

PassStatus claim_answer_request(NodeClaim &claim, NodeIo &io)
{
    if (!j1939_address_is_null(claim.source_address))
        return claim_send(claim, io, CLAIM_FAILED_REQUEST);
    owe_cannot_claim(claim);
    return PASS_GO_ON;
}

void claim_hold_command(NodeClaim &claim, std::uint8_t address)
{
    claim.command_pending = true;
    claim.commanded_address = address;
}

PassStatus claim_take_commanded(NodeClaim &claim, NodeIo &io, std::uint8_t address)
{
    claim.command_pending = false;
    const bool moves = address != claim.source_address;
    claim.source_address = address;
    address_table_take(claim.address_table, address, claim.node_name);
    if (claim.node_state == NODE_CANNOT_CLAIM)
        claim.node_state = NODE_RUNNING;
    const PassStatus sent = claim_send(claim, io, CLAIM_FAILED_COMMANDED);
    if (sent.failure)
        return sent;
    // As after any move: a contender may still object before traffic comes from here.
    if (moves)
        start_move_pause(claim);
    return PASS_GO_ON;
}
