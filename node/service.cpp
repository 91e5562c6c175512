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
#include "node/console.h"
#include "node/periodic_outputs.h"
#include "node/transmit.h"

namespace {

constexpr std::int64_t NOT_DUE = INT64_MAX;
constexpr char SEND_FAILED[] = "could not sent diagnostic message";

bool may_send(const Node &node, std::int64_t now_us)
{
    return node.node_state == NODE_RUNNING && !node_pausing_after_move(node, now_us);
}

// The bytes of a message the node holds; 0 for a PGN it has none of.
std::uint16_t message_bytes(const Node &node, std::uint32_t pgn, std::uint8_t *out,
                            std::uint16_t capacity)
{
    switch (pgn) {
    case PGN_DM1:
        return dm_encode(node.dtc_table, DM_ACTIVE, out);
    case PGN_DM2:
        return dm_encode(node.dtc_table, DM_PREVIOUSLY_ACTIVE, out);
    case PGN_SOFTWARE_IDENTIFICATION:
        return software_identification_encode(LIGHTNODE_VERSION, out, capacity);
    case PGN_ECU_IDENTIFICATION:
        return ecu_identification_encode(ecu_identification_builtin(node.serial_number), out,
                                         capacity);
    default:
        return 0;
    }
}

// A message of up to eight bytes: one frame to all, at once, whatever the sessions do (a full
// transmit queue drops it, as it drops Lighting Data).
void send_single_frame(Node &node, std::uint32_t pgn, const std::uint8_t *bytes,
                       std::uint16_t length)
{
    can_frame f{};
    f.can_id = encode_identifier({DM_PRIORITY, pgn, J1939_GLOBAL_ADDRESS, node.source_address});
    f.len = J1939_DLC;
    std::memcpy(f.data, bytes, length);
    if (node_transmit(node, f) == CAN_SEND_FAILED)
        console_fail(1, SEND_FAILED);
}

// `pgn` to `destination` on `sender` (idle), or as a single frame when it has become one.
void start_message(Node &node, TransportSender &sender, std::uint32_t pgn, std::uint8_t destination,
                   std::int64_t now_us)
{
    std::uint8_t bytes[IDENTIFICATION_MAX_BYTES];
    const std::uint16_t length = message_bytes(node, pgn, bytes, sizeof bytes);
    if (length == 0)
        return;
    if (length <= J1939_DLC) {
        send_single_frame(node, pgn, bytes, length);
        return;
    }
    // Refused only for a requester that no session can go to (254, ours): not answered.
    (void)transport_send_start(sender, node.source_address, destination, pgn, bytes, length,
                               now_us);
}

// The waiting DM1 first (its second must not slip behind answers), then every queued answer
// that finds a session.
void queue_step(Node &node, std::int64_t now_us)
{
    AnswerSenders &senders = node.transport_senders;
    if (node.dm1_waiting && senders.broadcast.state == TRANSPORT_SEND_IDLE) {
        node.dm1_waiting = false;
        start_message(node, senders.broadcast, PGN_DM1, J1939_GLOBAL_ADDRESS, now_us);
    }
    ServiceQueue &queue = node.service_queue;
    for (int n = answer_queue_next(queue, senders); n >= 0; n = answer_queue_next(queue, senders)) {
        const ServiceAnswer answer = queue.answer[n];
        answer_queue_remove(queue, n);
        start_message(node, *answer_sender_for(senders, answer.destination), answer.pgn,
                      answer.destination, now_us);
    }
}

// An answer of `pgn` to `destination`: a single frame at once; a longer message on a session
// of its own when one is free, else in the queue. False when the queue is full.
bool offer_answer(Node &node, std::uint32_t pgn, std::uint8_t destination, std::int64_t now_us)
{
    std::uint8_t bytes[IDENTIFICATION_MAX_BYTES];
    const std::uint16_t length = message_bytes(node, pgn, bytes, sizeof bytes);
    if (length == 0)
        return true;
    if (length <= J1939_DLC) {
        send_single_frame(node, pgn, bytes, length);
        return true;
    }
    if (answer_senders_carry(node.transport_senders, pgn, destination))
        return true;
    // Through the queue, so that an older answer to the same destination goes first.
    if (answer_queue_add(node.service_queue, pgn, destination) == ANSWER_FULL)
        return false;
    queue_step(node, now_us);
    return true;
}

// Each LED channel's last write into the table; a change of the active set is a DM1 at once.
void track_leds(Node &node)
{
    bool changed = false;
    for (int n = 0; n < DTC_CHANNELS; n++)
        changed |= dtc_set_failing(node.dtc_table, n, node.pwm_channels.channel[n].failing);
    if (changed)
        dm1_schedule_change(node.dm1_schedule);
}

// One transport frame written; false when the queue refused it (the caller backs off).
bool write_transport_frame(Node &node, const can_frame &frame, std::int64_t now_us)
{
    switch (node_transmit(node, frame)) {
    case CAN_SEND_OK:
        return true;
    case CAN_SEND_REFUSED:
        node.transport_retry_us = now_us + CLAIM_RETRY_US;
        return false;
    case CAN_SEND_FAILED:
        break;
    }
    console_fail(1, SEND_FAILED);
}

// Every session's frames due now, the receiver's first; false after a refusal.
bool transport_step(Node &node, std::int64_t now_us)
{
    can_frame f{};
    while (transport_receive_step(node.transport_receiver, node.source_address, now_us, f)) {
        if (!write_transport_frame(node, f, now_us))
            return false;
        transport_receive_sent(node.transport_receiver, now_us);
    }
    for (int n = 0; n < ANSWER_SENDERS; n++) {
        TransportSender &sender = answer_sender(node.transport_senders, n);
        while (transport_send_step(sender, node.source_address, now_us, f)) {
            if (!write_transport_frame(node, f, now_us))
                return false;
            transport_send_sent(sender, now_us);
        }
    }
    return true;
}

// DM1 keeps its second whatever the sessions do: a single frame goes at once; by BAM it takes
// the broadcast session, or the next turn of it (before any queued answer). The schedule
// counts it sent when due: it carries the table as it is when it goes, which is no older.
void dm1_step(Node &node, std::int64_t now_us)
{
    if (!node.dm1_started) {
        node.dm1_schedule = dm1_schedule_init(now_us);
        node.dm1_started = true;
    }
    if (dm1_schedule_due_us(node.dm1_schedule) > now_us)
        return;
    std::uint8_t bytes[DM_MAX_BYTES];
    const std::uint16_t length = dm_encode(node.dtc_table, DM_ACTIVE, bytes);
    if (length <= J1939_DLC) {
        node.dm1_waiting = false; // this one carries the table as it is now
        send_single_frame(node, PGN_DM1, bytes, length);
    } else {
        node.dm1_waiting = true;
        queue_step(node, now_us);
    }
    dm1_schedule_sent(node.dm1_schedule, now_us);
}

} // namespace

void service_load_serial(Node &node)
{
    char *out = node.serial_number;
    out[0] = '\0';
    const char *from_environment = std::getenv(NODE_SERIAL_VARIABLE);
    if (from_environment != nullptr && from_environment[0] != '\0') {
        (void)std::snprintf(out, sizeof node.serial_number, "%s", from_environment);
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

void service_on_transport_frame(Node &node, const can_frame &frame)
{
    const std::int64_t now_us = monotonic_us();
    for (int n = 0; n < ANSWER_SENDERS; n++)
        transport_send_on_frame(answer_sender(node.transport_senders, n), node.source_address,
                                frame, now_us);
    TransportMessage message; // filled only when a message completes
    if (!transport_receive_on_frame(node.transport_receiver, node.source_address, frame, now_us,
                                    message))
        return;
    // Our EOMA goes out at once: the sender waits for it from the address it sent to, which a
    // Commanded Address is about to change.
    if (may_send(node, now_us) && now_us >= node.transport_retry_us)
        transport_step(node, now_us);
    if (message.pgn == PGN_COMMANDED_ADDRESS)
        service_on_commanded_address(node, message.data, message.length);
}

void service_answer_request(Node &node, std::uint8_t requester, std::uint8_t destination,
                            std::uint32_t pgn)
{
    const std::uint8_t to = j1939_address_is_global(destination) ? J1939_GLOBAL_ADDRESS : requester;
    const std::int64_t now_us = monotonic_us();
    if (!offer_answer(node, pgn, to, now_us)) {
        // "Cannot Respond", at once, so that the tool asks again rather than wait for nothing.
        // A Request to all gets no Acknowledgment, as it gets no NACK.
        if (!j1939_address_is_global(destination) &&
            node_transmit(node, acknowledgment_compose(ACK_CANNOT_RESPOND, pgn, requester,
                                                       node.source_address)) == CAN_SEND_FAILED)
            console_fail(1, "could not sent acknowledgment");
        return;
    }
    // The announcement of a message just started goes out with the answer's frame, at once.
    if (now_us >= node.transport_retry_us)
        transport_step(node, now_us);
}

void service_clear_dtcs(Node &node, std::uint8_t requester, std::uint8_t destination)
{
    dtc_clear_previously_active(node.dtc_table);
    if (destination != node.source_address)
        return;
    if (node_transmit(node, acknowledgment_compose(ACK_POSITIVE, PGN_DM3, requester,
                                                   node.source_address)) == CAN_SEND_FAILED)
        console_fail(1, "could not sent acknowledgment");
}

void service_on_commanded_address(Node &node, const std::uint8_t *data, std::uint16_t length)
{
    CommandedAddress command{};
    if (!commanded_address_decode(data, length, command) || command.name != node.node_name)
        return;
    // Our EOMA, refused by a full queue, would otherwise be dropped by the move: a session
    // for an address we no longer hold ends without a frame.
    if (transport_receive_eoma_due(node.transport_receiver, node.source_address)) {
        node.command_pending = true;
        node.commanded_address = command.address;
        return;
    }
    service_take_commanded_address(node, command.address);
}

void service_take_commanded_address(Node &node, std::uint8_t address)
{
    node.command_pending = false;
    const bool moves = address != node.source_address;
    node.source_address = address;
    address_table_take(node.address_table, address, node.node_name);
    if (node.node_state == NODE_CANNOT_CLAIM)
        node.node_state = NODE_RUNNING;
    // Our claim answers the command even when it names the address we hold.
    send_claim_or_die(node, "could not sent claim for commanded address");
    // As after any move: a contender may still object before traffic comes from here.
    if (moves) {
        node.move_pause = true;
        node.move_claim_us = monotonic_us();
    }
}

void service_step(Node &node, std::int64_t now_us)
{
    track_leds(node);
    if (!may_send(node, now_us))
        return;
    // After a refused transport frame the sessions wait their retry time; single frames do not.
    const bool transport_writes = now_us >= node.transport_retry_us && transport_step(node, now_us);
    if (node.command_pending &&
        !transport_receive_eoma_due(node.transport_receiver, node.source_address)) {
        service_take_commanded_address(node, node.commanded_address);
        return; // the pause after the move has begun
    }
    dm1_step(node, now_us);
    queue_step(node, now_us);
    // A message just started has its announcement due at once.
    if (transport_writes)
        transport_step(node, now_us);
}

std::int64_t service_due_us(const Node &node, std::int64_t now_us)
{
    if (node.node_state != NODE_RUNNING)
        return NOT_DUE;
    std::int64_t due = node.dm1_started ? dm1_schedule_due_us(node.dm1_schedule) : now_us;
    const AnswerSenders &senders = node.transport_senders;
    std::int64_t transport_due = answer_senders_due_us(senders);
    const std::int64_t receive_due = transport_receive_due_us(node.transport_receiver);
    transport_due = receive_due < transport_due ? receive_due : transport_due;
    if (answer_queue_next(node.service_queue, senders) >= 0 ||
        (node.dm1_waiting && senders.broadcast.state == TRANSPORT_SEND_IDLE))
        transport_due = now_us;
    transport_due =
        node.transport_retry_us > transport_due ? node.transport_retry_us : transport_due;
    due = transport_due < due ? transport_due : due;
    if (node.move_pause) {
        const std::int64_t after_move = interval_due_us(node.move_claim_us, MOVE_PAUSE_US);
        due = after_move > due ? after_move : due;
    }
    return due;
}
