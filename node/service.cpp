#include "node/service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <systemd/sd-id128.h>

#include "can/can_socket.h"
#include "j1939/diagnostics.h"
#include "j1939/identification.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "j1939/network_management.h"
#include "j1939/transport.h"
#include "lights/light_clock.h"
#include "node/claim.h"
#include "node/periodic_outputs.h"
#include "node/transmit.h"

namespace {

constexpr std::int64_t NOT_DUE = INT64_MAX;
constexpr char SEND_FAILED[] = "could not sent diagnostic message";

// The bytes of a message the node holds; 0 for a PGN it has none of.
std::uint16_t message_bytes(const Node &node, std::uint32_t pgn, std::uint8_t *out,
                            std::uint16_t capacity)
{
    switch (pgn) {
    case PGN_DM1:
        return dm_encode(node.service.dtc_table, DM_ACTIVE, out);
    case PGN_DM2:
        return dm_encode(node.service.dtc_table, DM_PREVIOUSLY_ACTIVE, out);
    case PGN_SOFTWARE_IDENTIFICATION:
        return software_identification_encode(LIGHTNODE_VERSION, out, capacity);
    case PGN_ECU_IDENTIFICATION:
        return ecu_identification_encode(ecu_identification_builtin(node.service.serial_number),
                                         out, capacity);
    default:
        return 0;
    }
}

// A message of up to eight bytes: one frame to all, at once, whatever the sessions do (a full
// transmit queue drops it, as it drops Lighting Data).
PassStatus send_single_frame(Node &node, std::uint32_t pgn, const std::uint8_t *bytes,
                             std::uint16_t length)
{
    can_frame f{};
    f.can_id =
        encode_identifier({DM_PRIORITY, pgn, J1939_GLOBAL_ADDRESS, node.claim.source_address});
    f.len = J1939_DLC;
    std::memcpy(f.data, bytes, length);
    if (node_transmit(node.io, node.claim, f) == CAN_SEND_FAILED)
        return pass_failure(SEND_FAILED);
    return PASS_GO_ON;
}

// `pgn` to `destination` on `sender` (idle), or as a single frame when it has become one.
PassStatus start_message(Node &node, TransportSender &sender, std::uint32_t pgn,
                         std::uint8_t destination, std::int64_t now_us)
{
    std::uint8_t bytes[IDENTIFICATION_MAX_BYTES];
    const std::uint16_t length = message_bytes(node, pgn, bytes, sizeof bytes);
    if (length == 0)
        return PASS_GO_ON;
    if (length <= J1939_DLC)
        return send_single_frame(node, pgn, bytes, length);
    // Refused only for a requester that no session can go to (254, ours): not answered.
    (void)transport_send_start(sender, node.claim.source_address, destination, pgn, bytes, length,
                               now_us);
    return PASS_GO_ON;
}

// The waiting DM1 first (its second must not slip behind answers), then every queued answer
// that finds a session.
PassStatus queue_step(Node &node, std::int64_t now_us)
{
    NodeService &service = node.service;
    AnswerSenders &senders = service.transport_senders;
    if (service.dm1_waiting && senders.broadcast.state == TRANSPORT_SEND_IDLE) {
        service.dm1_waiting = false;
        if (const PassStatus status =
                start_message(node, senders.broadcast, PGN_DM1, J1939_GLOBAL_ADDRESS, now_us);
            status.failure)
            return status;
    }
    ServiceQueue &queue = service.service_queue;
    for (int n = answer_queue_next(queue, senders); n >= 0; n = answer_queue_next(queue, senders)) {
        const ServiceAnswer answer = queue.answer[n];
        answer_queue_remove(queue, n);
        if (const PassStatus status =
                start_message(node, *answer_sender_for(senders, answer.destination), answer.pgn,
                              answer.destination, now_us);
            status.failure)
            return status;
    }
    return PASS_GO_ON;
}

enum Offered {
    OFFER_TAKEN,  // sent, started, queued, on its way already, or none to send
    OFFER_FULL,   // the queue has no room for it
    OFFER_FAILED, // a frame could not be written (errno tells)
};

// An answer of `pgn` to `destination`: a single frame at once; a longer message on a session
// of its own when one is free, else in the queue.
Offered offer_answer(Node &node, std::uint32_t pgn, std::uint8_t destination, std::int64_t now_us)
{
    std::uint8_t bytes[IDENTIFICATION_MAX_BYTES];
    const std::uint16_t length = message_bytes(node, pgn, bytes, sizeof bytes);
    if (length == 0)
        return OFFER_TAKEN;
    if (length <= J1939_DLC)
        return send_single_frame(node, pgn, bytes, length).failure ? OFFER_FAILED : OFFER_TAKEN;
    if (answer_senders_carry(node.service.transport_senders, pgn, destination))
        return OFFER_TAKEN;
    // Through the queue, so that an older answer to the same destination goes first.
    if (answer_queue_add(node.service.service_queue, pgn, destination) == ANSWER_FULL)
        return OFFER_FULL;
    return queue_step(node, now_us).failure ? OFFER_FAILED : OFFER_TAKEN;
}

// Each LED channel's last write into the table; a change of the active set is a DM1 at once.
void track_leds(NodeService &service, const PwmChannels &channels)
{
    bool changed = false;
    for (int n = 0; n < DTC_CHANNELS; n++) {
        const bool failing = channels.channel[n].failing;
        // Every pass asks; the table is written only on a change.
        if (service.dtc_table.channel[n].active != failing)
            changed |= dtc_set_failing(service.dtc_table, n, failing);
    }
    if (changed)
        dm1_schedule_change(service.dm1_schedule);
}

// One transport frame written; a refusal has the caller back off.
CanSendResult write_transport_frame(Node &node, const can_frame &frame, std::int64_t now_us)
{
    const CanSendResult result = node_transmit(node.io, node.claim, frame);
    if (result == CAN_SEND_REFUSED)
        node.service.transport_retry_us = now_us + CLAIM_RETRY_US;
    return result;
}

// Every session's frames due now, the receiver's first; stops at the first frame that did not
// go out.
CanSendResult transport_step(Node &node, std::int64_t now_us)
{
    NodeService &service = node.service;
    const std::uint8_t source = node.claim.source_address;
    can_frame f{};
    while (!transport_receiver_idle(service.transport_receiver) &&
           transport_receive_step(service.transport_receiver, source, now_us, f)) {
        if (const CanSendResult r = write_transport_frame(node, f, now_us); r != CAN_SEND_OK)
            return r;
        transport_receive_sent(service.transport_receiver, now_us);
    }
    for (int n = 0; n < ANSWER_SENDERS; n++) {
        TransportSender &sender = answer_sender(service.transport_senders, n);
        if (sender.state == TRANSPORT_SEND_IDLE)
            continue; // the usual case, and a step of it would do nothing
        while (transport_send_step(sender, source, now_us, f)) {
            if (const CanSendResult r = write_transport_frame(node, f, now_us); r != CAN_SEND_OK)
                return r;
            transport_send_sent(sender, now_us);
        }
    }
    return CAN_SEND_OK;
}

// transport_step, with a frame that could not be written as the failure.
PassStatus transport_pass(Node &node, std::int64_t now_us)
{
    if (transport_step(node, now_us) == CAN_SEND_FAILED)
        return pass_failure(SEND_FAILED);
    return PASS_GO_ON;
}

// DM1 keeps its second whatever the sessions do: a single frame goes at once; by BAM it takes
// the broadcast session, or its next turn (before any queued answer). The schedule counts it
// sent when due: it carries the table as it is when it goes, which is no older.
PassStatus dm1_step(Node &node, std::int64_t now_us)
{
    NodeService &service = node.service;
    if (!service.dm1_started) {
        service.dm1_schedule = dm1_schedule_init(now_us);
        service.dm1_started = true;
    }
    if (dm1_schedule_due_us(service.dm1_schedule) > now_us)
        return PASS_GO_ON;
    dm1_schedule_sent(service.dm1_schedule, now_us);
    std::uint8_t bytes[DM_MAX_BYTES];
    const std::uint16_t length = dm_encode(service.dtc_table, DM_ACTIVE, bytes);
    if (length <= J1939_DLC) {
        service.dm1_waiting = false; // this one carries the table as it is now
        return send_single_frame(node, PGN_DM1, bytes, length);
    }
    service.dm1_waiting = true;
    return queue_step(node, now_us);
}

} // namespace

void service_load_serial(NodeService &service)
{
    char *out = service.serial_number;
    out[0] = '\0';
    const char *from_environment = std::getenv(NODE_SERIAL_VARIABLE);
    if (from_environment != nullptr && from_environment[0] != '\0') {
        (void)std::snprintf(out, sizeof service.serial_number, "%s", from_environment);
        return;
    }
    sd_id128_t app_id{};
    sd_id128_t serial{};
    if (sd_id128_from_string(NODE_SERIAL_APP_ID, &app_id) < 0 ||
        sd_id128_get_machine_app_specific(app_id, &serial) < 0)
        return;
    static_assert(NODE_SERIAL_MAX + 1 >= SD_ID128_STRING_MAX);
    (void)sd_id128_to_string(serial, out);
}

PassStatus service_on_transport_frame(Node &node, const can_frame &frame)
{
    NodeService &service = node.service;
    const std::uint8_t source = node.claim.source_address;
    const std::int64_t now_us = monotonic_us();
    for (int n = 0; n < ANSWER_SENDERS; n++) {
        TransportSender &sender = answer_sender(service.transport_senders, n);
        if (sender.state != TRANSPORT_SEND_IDLE) // an idle one takes no frame
            transport_send_on_frame(sender, source, frame, now_us);
    }
    TransportMessage message; // filled only when a message completes
    if (!transport_receive_on_frame(service.transport_receiver, source, frame, now_us, message))
        return PASS_GO_ON;
    // Our EOMA goes out at once: the sender waits for it from the address it sent to, which a
    // Commanded Address is about to change.
    if (claim_may_send(node.claim, now_us) && now_us >= service.transport_retry_us) {
        if (const PassStatus status = transport_pass(node, now_us); status.failure)
            return status;
    }
    if (message.pgn == PGN_COMMANDED_ADDRESS)
        return service_on_commanded_address(node, message.data, message.length);
    return PASS_GO_ON;
}

PassStatus service_answer_request(Node &node, std::uint8_t requester, std::uint8_t destination,
                                  std::uint32_t pgn)
{
    const std::uint8_t to = j1939_address_is_global(destination) ? J1939_GLOBAL_ADDRESS : requester;
    const std::int64_t now_us = monotonic_us();
    switch (offer_answer(node, pgn, to, now_us)) {
    case OFFER_TAKEN:
        break;
    case OFFER_FAILED:
        return pass_failure(SEND_FAILED);
    case OFFER_FULL:
        // "Cannot Respond", at once, so that the tool asks again rather than wait for nothing.
        // A Request to all gets no Acknowledgment, as it gets no NACK.
        if (j1939_address_is_global(destination))
            return PASS_GO_ON;
        if (node_transmit(node.io, node.claim,
                          acknowledgment_compose(ACK_CANNOT_RESPOND, pgn, requester,
                                                 node.claim.source_address)) == CAN_SEND_FAILED)
            return pass_failure("could not sent acknowledgment");
        return PASS_GO_ON;
    }
    // The announcement of a message just started goes out with the answer's frame, at once.
    if (now_us >= node.service.transport_retry_us)
        return transport_pass(node, now_us);
    return PASS_GO_ON;
}

PassStatus service_clear_dtcs(Node &node, std::uint8_t requester, std::uint8_t destination)
{
    dtc_clear_previously_active(node.service.dtc_table);
    const std::uint8_t source = node.claim.source_address;
    if (destination != source)
        return PASS_GO_ON;
    if (node_transmit(node.io, node.claim,
                      acknowledgment_compose(ACK_POSITIVE, PGN_DM3, requester, source)) ==
        CAN_SEND_FAILED)
        return pass_failure("could not sent acknowledgment");
    return PASS_GO_ON;
}

PassStatus service_on_commanded_address(Node &node, const std::uint8_t *data, std::uint16_t length)
{
    CommandedAddress command{};
    if (!commanded_address_decode(data, length, command) || command.name != node.claim.node_name)
        return PASS_GO_ON;
    // Our EOMA, refused by a full queue, would otherwise be dropped by the move: a session
    // for an address we no longer hold ends without a frame.
    if (transport_receive_eoma_due(node.service.transport_receiver, node.claim.source_address)) {
        claim_hold_command(node.claim, command.address);
        return PASS_GO_ON;
    }
    return claim_take_commanded(node.claim, node.io, command.address);
}

PassStatus service_step(Node &node, std::int64_t now_us)
{
    track_leds(node.service, node.lamps.pwm_channels);
    if (!claim_may_send(node.claim, now_us))
        return PASS_GO_ON;
    // After a refused transport frame the sessions wait their retry time; single frames do not.
    bool transport_writes = now_us >= node.service.transport_retry_us;
    if (transport_writes) {
        switch (transport_step(node, now_us)) {
        case CAN_SEND_OK:
            break;
        case CAN_SEND_REFUSED:
            transport_writes = false;
            break;
        case CAN_SEND_FAILED:
            return pass_failure(SEND_FAILED);
        }
    }
    if (node.claim.command_pending &&
        !transport_receive_eoma_due(node.service.transport_receiver, node.claim.source_address))
        return claim_take_commanded(node.claim, node.io, node.claim.commanded_address);
    if (const PassStatus status = dm1_step(node, now_us); status.failure)
        return status;
    if (const PassStatus status = queue_step(node, now_us); status.failure)
        return status;
    // A message just started has its announcement due at once. The step above left nothing
    // due but what the DM1 and the queue started, which only a sender can carry.
    if (!transport_writes || answer_senders_idle(node.service.transport_senders))
        return PASS_GO_ON;
    return transport_pass(node, now_us);
}

std::int64_t service_due_us(const Node &node, std::int64_t now_us)
{
    const NodeService &service = node.service;
    if (node.claim.node_state != NODE_RUNNING)
        return NOT_DUE;
    std::int64_t due = service.dm1_started ? dm1_schedule_due_us(service.dm1_schedule) : now_us;
    const AnswerSenders &senders = service.transport_senders;
    std::int64_t transport_due = answer_senders_due_us(senders);
    const std::int64_t receive_due = transport_receiver_idle(service.transport_receiver)
                                         ? TRANSPORT_NEVER_US
                                         : transport_receive_due_us(service.transport_receiver);
    transport_due = receive_due < transport_due ? receive_due : transport_due;
    if (answer_queue_next(service.service_queue, senders) >= 0 ||
        (service.dm1_waiting && senders.broadcast.state == TRANSPORT_SEND_IDLE))
        transport_due = now_us;
    transport_due =
        service.transport_retry_us > transport_due ? service.transport_retry_us : transport_due;
    due = transport_due < due ? transport_due : due;
    if (node.claim.move_pause) {
        const std::int64_t after_move = interval_due_us(node.claim.move_claim_us, MOVE_PAUSE_US);
        due = after_move > due ? after_move : due;
    }
    return due;
}
