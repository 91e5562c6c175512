#include "node/receive.h"

#include <cstdint>
#include <initializer_list>

#include "can/bus_state.h"
#include "can/can_socket.h"
#include "j1939/address_claim.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "j1939/request.h"
#include "j1939/transport.h"
#include "lights/light_clock.h"
#include "lights/light_state.h"
#include "node/claim.h"
#include "node/console.h"
#include "node/frame_log.h"
#include "node/paced_lines.h"
#include "node/service.h"
#include "node/transmit.h"

namespace {

constexpr char LIGHTING_DATA_FAILED[] = "could not sent initial request";
constexpr char ACKNOWLEDGMENT_FAILED[] = "could not sent acknowledgment";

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

void note_bus_line(NodeBus &bus, BusLine kind, std::int64_t now_us)
{
    bus.bus_line_latest = kind;
    if (const std::uint64_t stands_for = pacing_note(bus.bus_lines[kind], 1, now_us))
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
void on_bus_error(NodeBus &bus, NodeClaim &claim, const can_frame &error_frame)
{
    const CanBusReport report = can_bus_report(error_frame);
    const std::int64_t now_us = monotonic_us();
    if (report.restarted) {
        note_bus_line(bus, BUS_LINE_RESTARTED, now_us);
        // What the controller held at bus-off may never have reached the bus. Restarts closer
        // together than the pacing share one claim, sent when its time comes.
        if (pacing_note(bus.restart_claims, 1, now_us))
            claim_send_again(claim);
    }
    if (!report.names_state || report.state == bus.bus_state)
        return;
    bus.bus_state = report.state;
    if (can_bus_state_text(report.state))
        note_bus_line(bus, state_line(report.state), now_us);
}

// A frame the node cannot write ends it: a full queue drops the answer, as it drops a
// broadcast.
PassStatus answer(Node &node, const can_frame &frame, const char *failure)
{
    if (node_transmit(node.io, node.claim, frame) == CAN_SEND_FAILED)
        return pass_failure(failure);
    return PASS_GO_ON;
}

PassStatus on_request(Node &node, std::uint8_t requester, std::uint8_t destination,
                      std::uint32_t pgn)
{
    const std::uint8_t source = node.claim.source_address;
    const bool running = claim_may_send(node.claim, monotonic_us());
    switch (answer_request(source, running, destination, pgn)) {
    case REQUEST_ANSWER_CLAIM:
        return claim_answer_request(node.claim, node.io);
    case REQUEST_ANSWER_LIGHTING_DATA:
        // Outside the pacing of the broadcast.
        return answer(node, lighting_data_compose(node.lamps.light_state.led, source),
                      LIGHTING_DATA_FAILED);
    case REQUEST_ANSWER_NACK:
        return answer(node, nack_compose(pgn, requester, source), ACKNOWLEDGMENT_FAILED);
    case REQUEST_ANSWER_MESSAGE:
        return service_answer_request(node, requester, destination, pgn);
    case REQUEST_ANSWER_CLEAR_DTCS:
        return service_clear_dtcs(node, requester, destination);
    case REQUEST_IGNORED:
        break;
    }
    return PASS_GO_ON;
}

} // namespace

void receive_log_frame(FrameLog &log, can_frame frame, std::time_t received_at)
{
    // The controller's reports are no traffic of the bus.
    if (frame.can_id & CAN_ERR_FLAG)
        return;
    frame.can_id &= CAN_EFF_MASK;
    frame_log_write(log, received_at, frame);
}

PassStatus dispatch_frame(Node &node, can_frame frame, std::time_t received_at)
{
    // The controller's reports are no traffic of the bus: neither logged nor routed.
    if (frame.can_id & CAN_ERR_FLAG) {
        on_bus_error(node.bus, node.claim, frame);
        return PASS_GO_ON;
    }
    receive_log_frame(node.io.frame_log, frame, received_at);
    const bool remote = (frame.can_id & CAN_RTR_FLAG) != 0;
    const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
    frame.can_id &= CAN_EFF_MASK; // no EFF, RTR or ERR flag from here on

    // J1939 has only 29-bit identifiers: a standard frame (whatever bits a raw writer left above
    // the 11) belongs to another protocol. Only the bytes a frame carries are read: a remote
    // frame carries none, and a message too short for its fields is not acted on at all.
    if (remote || !extended)
        return PASS_GO_ON;
    const J1939Id id = decode_identifier(frame.can_id);
    if (frame.len < message_length_needed(id.pgn))
        return PASS_GO_ON;
    if (id.pgn != PGN_ADDRESS_CLAIMED) {
        if (const PassStatus status = claim_on_source(node.claim, node.io, id.source);
            status.failure)
            return status;
    }
    const std::uint8_t *data = frame.data;
    // The whole 18-bit PGN must match, so a set EDP or DP bit never routes.
    switch (id.pgn) {
    case PGN_CCVS:
        lights_on_ccvs(node.lamps.light_state, ccvs_lights_switch(data), ccvs_speed(data));
        break;
    case PGN_OEL:
        lights_on_oel(node.lamps.light_state, oel_signal_code(data));
        break;
    case PGN_ADDRESS_CLAIMED:
        return claim_on_address_claimed(node.claim, node.io, id.source, name_from_data(data));
    case PGN_REQUEST:
        return on_request(node, id.source, id.destination, request_pgn(data));
    case PGN_TP_CM:
    case PGN_TP_DT:
        return service_on_transport_frame(node, frame);
    default:
        break;
    }
    return PASS_GO_ON;
}

void receive_note_drops(NodeBus &bus, NodeClaim &claim, std::uint32_t counter, std::int64_t now_us)
{
    // Unsigned subtraction counts across the wrap, as drop_count_note does.
    const std::uint32_t new_drops = counter - bus.receive_drops.counter;
    if (const std::uint64_t dropped = drop_count_note(bus.receive_drops, counter, now_us))
        write_drop_line(dropped);
    // A claim for our address may have been among them: ours again lets its sender's NAME and
    // ours settle it as any contest, the lower defending, the other moving. A frame lost now and
    // then is left to the violation rule; drops that go on share one claim a second; those of a
    // settled fleet, where no claim is news, none.
    if (new_drops >= DROP_CLAIM_FRAMES && claim_drops_may_hide_claim(claim, now_us) &&
        pacing_note(bus.drop_claims, 1, now_us))
        claim_send_again(claim);
}

void receive_release_held(NodeBus &bus, NodeClaim &claim, std::int64_t now_us)
{
    if (const std::uint64_t dropped = pacing_release(bus.receive_drops.lines, now_us))
        write_drop_line(dropped);
    // Only the latest kind: the last bus line written says what the controller last reported.
    // The others' held ones are counted into their next line.
    if (bus.bus_line_latest >= 0) {
        const int kind = bus.bus_line_latest;
        if (const std::uint64_t stands_for = pacing_release(bus.bus_lines[kind], now_us))
            write_bus_line(kind, stands_for);
    }
    if (pacing_release(bus.restart_claims, now_us))
        claim_send_again(claim);
    if (pacing_release(bus.drop_claims, now_us) && claim_drops_may_hide_claim(claim, now_us))
        claim_send_again(claim);
}

std::int64_t receive_held_due_us(const NodeBus &bus)
{
    std::int64_t due = pacing_due_us(bus.receive_drops.lines);
    if (bus.bus_line_latest >= 0) {
        const std::int64_t bus_due = pacing_due_us(bus.bus_lines[bus.bus_line_latest]);
        due = bus_due < due ? bus_due : due;
    }
    for (const Pacing *claims : {&bus.restart_claims, &bus.drop_claims}) {
        const std::int64_t claim_due = pacing_due_us(*claims);
        due = claim_due < due ? claim_due : due;
    }
    return due;
}
