#include "node/receive.h"

#include "j1939/address_claim.h"
#include "j1939/can_socket.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "j1939/request.h"
#include "lights/light_clock.h"
#include "lights/light_state.h"
#include "node/console.h"
#include "node/frame_log.h"
#include "node/node_globals.h"
#include "node/transmit.h"

namespace {

constexpr char CLAIM_FAILED[] = "could not sent claim for request";
constexpr char EXHAUSTED_MESSAGE[] = "\nAddresses exhausted!\n";

const char *bus_state_text(CanBusState state)
{
    switch (state) {
    case CAN_BUS_OFF:
        return "bus-off";
    case CAN_BUS_ERROR_PASSIVE:
        return "error-passive";
    case CAN_BUS_ERROR_WARNING:
        return "error-warning";
    case CAN_BUS_ERROR_ACTIVE:
        break;
    }
    return nullptr; // the normal state needs no line
}

// One line per change of state, never per frame: a storm of error frames repeats the state.
void on_bus_error(const can_frame &error_frame)
{
    const CanBusReport report = can_bus_report(error_frame);
    if (report.restarted) {
        console_warn("CAN controller restarted");
        // What the controller held at bus-off may never have reached the bus.
        claim_pending = true;
    }
    if (!report.names_state || report.state == bus_state)
        return;
    bus_state = report.state;
    if (const char *text = bus_state_text(report.state))
        console_warn("CAN %s", text);
}

void on_address_claimed(std::uint8_t claimer, std::uint64_t claimer_name)
{
    const std::uint8_t address_before = source_address;
    const ClaimOutcome outcome =
        handle_address_claimed(source_address, node_name, claimer, claimer_name, address_table);
    if (outcome.same_name && !same_name_reported) {
        same_name_reported = true;
        console_warn("another node claims address %u with this node's NAME", claimer);
    }
    if (outcome.exhausted) {
        node_state = NODE_CANNOT_CLAIM;
        console_write(CONSOLE_ERR, EXHAUSTED_MESSAGE, sizeof EXHAUSTED_MESSAGE - 1);
    }
    if (!outcome.send_claim)
        return;
    send_claim_or_die(CLAIM_FAILED);
    // A node that claims a new address keeps quiet for a while after that claim, so that a
    // contender can still object before traffic comes from it.
    if (source_address != address_before && !outcome.exhausted) {
        move_pause = true;
        move_claim_us = monotonic_us();
    }
}

void on_request(std::uint8_t requester, std::uint8_t destination, std::uint32_t pgn)
{
    const bool running = node_state == NODE_RUNNING && !node_pausing_after_move(monotonic_us());
    switch (answer_request(source_address, running, destination, pgn)) {
    case REQUEST_ANSWER_CLAIM:
        send_claim_or_die(CLAIM_FAILED);
        break;
    case REQUEST_ANSWER_LIGHTING_DATA:
        // Outside the pacing of the broadcast; a full queue drops it as it drops a broadcast.
        if (node_transmit(lighting_data_compose(light_state.led, source_address)) ==
            CAN_SEND_FAILED)
            console_fail(1, "could not sent initial request");
        break;
    case REQUEST_ANSWER_NACK:
        if (node_transmit(nack_compose(pgn, requester, source_address)) == CAN_SEND_FAILED)
            console_fail(1, "could not sent acknowledgment");
        break;
    case REQUEST_IGNORED:
        break;
    }
}

} // namespace

void dispatch_frame(can_frame frame, std::time_t received_at)
{
    // The controller's reports are no traffic of the bus: neither logged nor routed.
    if (frame.can_id & CAN_ERR_FLAG) {
        on_bus_error(frame);
        return;
    }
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
        on_request(id.source, id.destination, request_pgn(data));
        break;
    default:
        break;
    }
}
