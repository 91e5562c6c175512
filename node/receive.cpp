#include "node/receive.h"

#include <cstdint>

#include "can/bus_state.h"
#include "can/can_socket.h"
#include "j1939/address_claim.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "j1939/request.h"
#include "j1939/transport.h"
#include "lights/light_clock.h"
#include "lights/light_state.h"
#include "node/console.h"
#include "node/frame_log.h"
#include "node/paced_lines.h"
#include "node/service.h"
#include "node/transmit.h"

namespace {

constexpr char CLAIM_FAILED[] = "could not sent claim for request";
constexpr char EXHAUSTED_MESSAGE[] = "\nAddresses exhausted!\n";

constexpr const char *BUS_LINE_TEXT[BUS_LINES] = {
    "CAN bus-off",
    "CAN error-passive",
    "CAN error-warning",
    "CAN controller restarted",
};

// A line that stands for `stands_for` occurrences of its kind: the one it reports and those
// held back since the last line of that kind.
void write_bus_line(int kind, std::uint64_t stands_for)
{
    // A restart is the controller working again; the states are warnings.
    const ConsolePriority priority = kind == BUS_LINE_RESTARTED ? CONSOLE_INFO : CONSOLE_WARNING;
    if (stands_for == 1)
        console_say(priority, "%s", BUS_LINE_TEXT[kind]);
    else
        console_say(priority, "%s (%llu more since the last line)", BUS_LINE_TEXT[kind],
                    static_cast<unsigned long long>(stands_for - 1));
}

void write_drop_line(std::uint64_t dropped)
{
    console_warn("%llu received frame%s dropped by the kernel (receive queue full)",
                 static_cast<unsigned long long>(dropped), dropped == 1 ? "" : "s");
}

void note_bus_line(Node &node, BusLine kind, std::int64_t now_us)
{
    node.bus_line_latest = kind;
    if (const std::uint64_t stands_for = pacing_note(node.bus_lines[kind], 1, now_us))
        write_bus_line(kind, stands_for);
}

// The kind of a state's line; error-active, the normal state, has none (can_bus_state_text).
BusLine state_line(CanBusState state)
{
    switch (state) {
    case CAN_BUS_OFF:
        return BUS_LINE_OFF;
    case CAN_BUS_ERROR_PASSIVE:
        return BUS_LINE_PASSIVE;
    case CAN_BUS_ERROR_WARNING:
    case CAN_BUS_ERROR_ACTIVE:
        break;
    }
    return BUS_LINE_WARNING;
}

// One line per change of state, never per frame: a storm of error frames repeats the state.
// A storm that changes the state (bus-off, restart, bus-off...) is paced.
void on_bus_error(Node &node, const can_frame &error_frame)
{
    const CanBusReport report = can_bus_report(error_frame);
    const std::int64_t now_us = monotonic_us();
    if (report.restarted) {
        note_bus_line(node, BUS_LINE_RESTARTED, now_us);
        // What the controller held at bus-off may never have reached the bus. Restarts closer
        // together than the pacing share one claim, sent when its time comes.
        if (pacing_note(node.restart_claims, 1, now_us))
            node.claim_pending = true;
    }
    if (!report.names_state || report.state == node.bus_state)
        return;
    node.bus_state = report.state;
    if (can_bus_state_text(report.state))
        note_bus_line(node, state_line(report.state), now_us);
}

// A Cannot Claim owed, sent by the periodic step after the pseudo-random delay of 0-153 ms:
// nodes that lose their last address to one claim, or answer one Request, do not all send
// at once.
void owe_cannot_claim(Node &node)
{
    if (node.cannot_claim_answers == 0)
        node.cannot_claim_due_us =
            cannot_claim_due_us(monotonic_us(), claim_random_byte(node.random_state));
    if (node.cannot_claim_answers < CANNOT_CLAIM_ANSWERS_MAX)
        node.cannot_claim_answers++;
}

void on_address_claimed(Node &node, std::uint8_t claimer, std::uint64_t claimer_name)
{
    const std::uint8_t address_before = node.source_address;
    const ClaimOutcome outcome = handle_address_claimed(node.source_address, node.node_name,
                                                        claimer, claimer_name, node.address_table);
    if (outcome.same_name)
        node.violation.same_name_at = claimer;
    if (outcome.same_name && !node.same_name_reported) {
        node.same_name_reported = true;
        console_warn("another node claims address %u with this node's NAME", claimer);
    }
    if (outcome.exhausted) {
        node.node_state = NODE_CANNOT_CLAIM;
        console_line(CONSOLE_WARNING, "%s", EXHAUSTED_MESSAGE);
    }
    if (!outcome.send_claim)
        return;
    if (outcome.exhausted) {
        owe_cannot_claim(node);
        return;
    }
    send_claim_or_die(node, CLAIM_FAILED);
    // A node that claims a new address keeps quiet for a while after that claim, so that a
    // contender can still object before traffic comes from it.
    if (node.source_address != address_before) {
        node.move_pause = true;
        node.move_claim_us = monotonic_us();
    }
}

// A frame that is no claim, from `source`: that address is in use; from ours, another node
// missed our claim, or we its.
void on_source(Node &node, std::uint8_t source)
{
    address_table_note_source(node.address_table, source, node.source_address);
    if (address_violation_claim(node.violation, node.source_address, source, monotonic_us()))
        send_claim_or_die(node, CLAIM_FAILED);
}

void on_request(Node &node, std::uint8_t requester, std::uint8_t destination, std::uint32_t pgn)
{
    const bool running =
        node.node_state == NODE_RUNNING && !node_pausing_after_move(node, monotonic_us());
    switch (answer_request(node.source_address, running, destination, pgn)) {
    case REQUEST_ANSWER_CLAIM:
        if (j1939_address_is_null(node.source_address))
            owe_cannot_claim(node);
        else
            send_claim_or_die(node, CLAIM_FAILED);
        break;
    case REQUEST_ANSWER_LIGHTING_DATA:
        // Outside the pacing of the broadcast; a full queue drops it as it drops a broadcast.
        if (node_transmit(node, lighting_data_compose(node.light_state.led, node.source_address)) ==
            CAN_SEND_FAILED)
            console_fail(1, "could not sent initial request");
        break;
    case REQUEST_ANSWER_NACK:
        if (node_transmit(node, nack_compose(pgn, requester, node.source_address)) ==
            CAN_SEND_FAILED)
            console_fail(1, "could not sent acknowledgment");
        break;
    case REQUEST_ANSWER_MESSAGE:
        service_answer_request(node, requester, destination, pgn);
        break;
    case REQUEST_ANSWER_CLEAR_DTCS:
        service_clear_dtcs(node, requester, destination);
        break;
    case REQUEST_IGNORED:
        break;
    }
}

} // namespace

void dispatch_frame(Node &node, can_frame frame, std::time_t received_at)
{
    // The controller's reports are no traffic of the bus: neither logged nor routed.
    if (frame.can_id & CAN_ERR_FLAG) {
        on_bus_error(node, frame);
        return;
    }
    const bool remote = (frame.can_id & CAN_RTR_FLAG) != 0;
    const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
    frame.can_id &= CAN_EFF_MASK; // no EFF, RTR or ERR flag from here on
    frame_log_write(node.frame_log, received_at, frame);

    // J1939 has only 29-bit identifiers: a standard frame (whatever bits a raw writer left above
    // the 11) belongs to another protocol. Only the bytes a frame carries are read: a remote
    // frame carries none, and a message too short for its fields is not acted on at all.
    if (remote || !extended)
        return;
    const J1939Id id = decode_identifier(frame.can_id);
    if (frame.len < message_length_needed(id.pgn))
        return;
    if (id.pgn != PGN_ADDRESS_CLAIMED)
        on_source(node, id.source);
    const std::uint8_t *data = frame.data;
    // The whole 18-bit PGN must match, so a set EDP or DP bit never routes.
    switch (id.pgn) {
    case PGN_CCVS:
        lights_on_ccvs(node.light_state, ccvs_lights_switch(data), ccvs_speed(data));
        break;
    case PGN_OEL:
        lights_on_oel(node.light_state, oel_signal_code(data));
        break;
    case PGN_ADDRESS_CLAIMED:
        on_address_claimed(node, id.source, name_from_data(data));
        break;
    case PGN_REQUEST:
        on_request(node, id.source, id.destination, request_pgn(data));
        break;
    case PGN_TP_CM:
    case PGN_TP_DT:
        service_on_transport_frame(node, frame);
        break;
    default:
        break;
    }
}

void receive_note_drops(Node &node, std::uint32_t counter, std::int64_t now_us)
{
    if (const std::uint64_t dropped = drop_count_note(node.receive_drops, counter, now_us))
        write_drop_line(dropped);
}

void receive_release_held(Node &node, std::int64_t now_us)
{
    if (const std::uint64_t dropped = pacing_release(node.receive_drops.lines, now_us))
        write_drop_line(dropped);
    // Only the latest kind: the last bus line written says what the controller last reported.
    // The others' held ones are counted into their next line.
    if (node.bus_line_latest >= 0) {
        const int kind = node.bus_line_latest;
        if (const std::uint64_t stands_for = pacing_release(node.bus_lines[kind], now_us))
            write_bus_line(kind, stands_for);
    }
    if (pacing_release(node.restart_claims, now_us))
        node.claim_pending = true;
}

std::int64_t receive_held_due_us(const Node &node)
{
    std::int64_t due = pacing_due_us(node.receive_drops.lines);
    if (node.bus_line_latest >= 0) {
        const std::int64_t bus_due = pacing_due_us(node.bus_lines[node.bus_line_latest]);
        due = bus_due < due ? bus_due : due;
    }
    const std::int64_t claim_due = pacing_due_us(node.restart_claims);
    return claim_due < due ? claim_due : due;
}
