#include "node/receive.h"

#include <cstdio>

#include <errno.h>
#include <unistd.h>

#include "j1939/address_claim.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "lights/light_state.h"
#include "node/frame_log.h"
#include "node/node_globals.h"
#include "node/transmit.h"

namespace {

constexpr char CLAIM_FAILED[] = "could not sent claim for request";
constexpr char EXHAUSTED_MESSAGE[] = "\nAddresses exhausted!\n";

void on_address_claimed(std::uint8_t claimer, std::uint64_t claimer_name)
{
    const ClaimOutcome outcome =
        handle_address_claimed(source_address, node_name, claimer, claimer_name, address_table);
    if (outcome.same_name && !same_name_reported) {
        same_name_reported = true;
        std::fprintf(stderr, "%s: another node claims address %u with this node's NAME\n",
                     program_invocation_short_name, claimer);
    }
    if (outcome.exhausted) {
        node_state = NODE_CANNOT_CLAIM;
        (void)!write(STDERR_FILENO, EXHAUSTED_MESSAGE, sizeof EXHAUSTED_MESSAGE - 1);
    }
    if (outcome.send_claim)
        send_claim_or_die(CLAIM_FAILED);
}

} // namespace

void dispatch_frame(can_frame frame, std::time_t received_at)
{
    const bool remote = (frame.can_id & CAN_RTR_FLAG) != 0;
    frame.can_id &= CAN_EFF_MASK; // no EFF, RTR or ERR flag from here on
    frame_log_write(frame_log, received_at, frame);

    // Only the bytes a frame carries are read: a remote frame carries none, and a message too
    // short for its fields is not acted on at all.
    if (remote)
        return;
    const J1939Id id = decode_identifier(frame.can_id);
    if (frame.len < message_length_needed(id.pgn))
        return;
    const std::uint8_t *data = frame.data;
    // The whole 18-bit PGN must match, so a set EDP or DP bit never routes.
    switch (id.pgn) {
    case PGN_CCVS:
        lights_on_ccvs(light_state, ccvs_lights_switch(data), ccvs_speed(data));
        break;
    case PGN_OEL:
        lights_on_oel(light_state, oel_signal_code(data));
        break;
    case PGN_ADDRESS_CLAIMED:
        on_address_claimed(id.source, name_from_data(data));
        break;
    case PGN_REQUEST:
        if (answer_request(source_address, id.destination))
            send_claim_or_die(CLAIM_FAILED);
        break;
    default:
        break;
    }
}
