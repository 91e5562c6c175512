#include "node/service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

enum MessageSend {
    MESSAGE_DONE,   // sent, dropped for a full queue, started on the sender, or none to send
    MESSAGE_WAITS,  // it needs the sender and the sender is busy: the caller queues it
    MESSAGE_FAILED, // its frame could not be written (errno tells)
};

MessageSend send_message(Node &node, std::uint32_t pgn, std::uint8_t destination,
                         std::int64_t now_us)
{
    std::uint8_t bytes[IDENTIFICATION_MAX_BYTES];
    const std::uint16_t length = message_bytes(node, pgn, bytes, sizeof bytes);
    if (length == 0)
        return MESSAGE_DONE;
    if (length <= J1939_DLC) {
        can_frame f{};
        f.can_id =
            encode_identifier({DM_PRIORITY, pgn, J1939_GLOBAL_ADDRESS, node.claim.source_address});
        f.len = J1939_DLC;
        std::memcpy(f.data, bytes, length);
        return node_transmit(node.io, node.claim, f) == CAN_SEND_FAILED ? MESSAGE_FAILED
                                                                        : MESSAGE_DONE;
    }
    if (node.service.transport_sender.state != TRANSPORT_SEND_IDLE)
        return MESSAGE_WAITS;
    // Refused only for a requester that no session can go to (254, ours): not answered.
    (void)transport_send_start(node.service.transport_sender, node.claim.source_address,
                               destination, pgn, bytes, length, now_us);
    return MESSAGE_DONE;
}

void queue_answer(ServiceQueue &queue, std::uint32_t pgn, std::uint8_t destination)
{
    for (int n = 0; n < queue.count; n++)
        if (queue.answer[n].pgn == pgn && queue.answer[n].destination == destination)
            return;
    if (queue.count < SERVICE_QUEUE_SIZE)
        queue.answer[queue.count++] = {pgn, destination};
}

PassStatus send_or_queue(Node &node, std::uint32_t pgn, std::uint8_t destination,
                         std::int64_t now_us)
{
    // Queued answers go first, so that nothing overtakes an older one.
    const MessageSend sent = node.service.service_queue.count > 0
                                 ? MESSAGE_WAITS
                                 : send_message(node, pgn, destination, now_us);
    if (sent == MESSAGE_FAILED)
        return pass_failure(SEND_FAILED);
    if (sent == MESSAGE_WAITS)
        queue_answer(node.service.service_queue, pgn, destination);
    return PASS_GO_ON;
}

// Each LED channel's last write into the table; a change of the active set is a DM1 at once.
void track_leds(NodeService &service, const PwmChannels &channels)
{
    bool changed = false;
    for (int n = 0; n < DTC_CHANNELS; n++)
        changed |= dtc_set_failing(service.dtc_table, n, channels.channel[n].failing);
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

// Both sides' frames due now; stops at the first frame that did not go out.
CanSendResult transport_step(Node &node, std::int64_t now_us)
{
    NodeService &service = node.service;
    const std::uint8_t source = node.claim.source_address;
    can_frame f{};
    while (transport_receive_step(service.transport_receiver, source, now_us, f)) {
        if (const CanSendResult r = write_transport_frame(node, f, now_us); r != CAN_SEND_OK)
            return r;
        transport_receive_sent(service.transport_receiver, now_us);
    }
    while (transport_send_step(service.transport_sender, source, now_us, f)) {
        if (const CanSendResult r = write_transport_frame(node, f, now_us); r != CAN_SEND_OK)
            return r;
        transport_send_sent(service.transport_sender, now_us);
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

PassStatus dm1_step(Node &node, std::int64_t now_us)
{
    if (!node.service.dm1_started) {
        node.service.dm1_schedule = dm1_schedule_init(now_us);
        node.service.dm1_started = true;
    }
    if (dm1_schedule_due_us(node.service.dm1_schedule) > now_us)
        return PASS_GO_ON;
    // Queued behind a message still going out, it carries the table as it is when it goes,
    // which is no older than now: the schedule counts it sent.
    const PassStatus status = send_or_queue(node, PGN_DM1, J1939_GLOBAL_ADDRESS, now_us);
    dm1_schedule_sent(node.service.dm1_schedule, now_us);
    return status;
}

PassStatus queue_step(Node &node, std::int64_t now_us)
{
    ServiceQueue &queue = node.service.service_queue;
    while (queue.count > 0) {
        const MessageSend sent =
            send_message(node, queue.answer[0].pgn, queue.answer[0].destination, now_us);
        if (sent == MESSAGE_FAILED)
            return pass_failure(SEND_FAILED);
        if (sent == MESSAGE_WAITS)
            break;
        queue.count--;
        std::memmove(queue.answer, queue.answer + 1,
                     static_cast<std::size_t>(queue.count) * sizeof queue.answer[0]);
    }
    return PASS_GO_ON;
}

} // namespace

void service_load_serial(NodeService &service, const char *machine_id_path)
{
    char *out = service.serial_number;
    out[0] = '\0';
    const char *from_environment = std::getenv(NODE_SERIAL_VARIABLE);
    if (from_environment != nullptr && from_environment[0] != '\0') {
        (void)std::snprintf(out, sizeof service.serial_number, "%s", from_environment);
        return;
    }
    if (std::FILE *file = std::fopen(machine_id_path, "re")) {
        if (std::fgets(out, sizeof service.serial_number, file) == nullptr)
            out[0] = '\0';
        (void)std::fclose(file);
    }
    out[std::strcspn(out, "\r\n")] = '\0';
}

PassStatus service_on_transport_frame(Node &node, const can_frame &frame)
{
    NodeService &service = node.service;
    const std::uint8_t source = node.claim.source_address;
    const std::int64_t now_us = monotonic_us();
    transport_send_on_frame(service.transport_sender, source, frame, now_us);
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
    if (const PassStatus status = send_or_queue(node, pgn, to, now_us); status.failure)
        return status;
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
    if (!claim_may_send(node.claim, now_us) || now_us < node.service.transport_retry_us)
        return PASS_GO_ON;
    switch (transport_step(node, now_us)) {
    case CAN_SEND_OK:
        break;
    case CAN_SEND_REFUSED:
        return PASS_GO_ON;
    case CAN_SEND_FAILED:
        return pass_failure(SEND_FAILED);
    }
    if (node.claim.command_pending &&
        !transport_receive_eoma_due(node.service.transport_receiver, node.claim.source_address))
        return claim_take_commanded(node.claim, node.io, node.claim.commanded_address);
    if (const PassStatus status = dm1_step(node, now_us); status.failure)
        return status;
    if (const PassStatus status = queue_step(node, now_us); status.failure)
        return status;
    // A message just started has its announcement due at once.
    return transport_pass(node, now_us);
}
std::int64_t service_due_us(const Node &node, std::int64_t now_us)
{
    if (node.claim.node_state != NODE_RUNNING)
        return NOT_DUE;
    std::int64_t due =
        node.service.dm1_started ? dm1_schedule_due_us(node.service.dm1_schedule) : now_us;
    for (const std::int64_t step_due : {transport_send_due_us(node.service.transport_sender),
                                        transport_receive_due_us(node.service.transport_receiver)})
        due = step_due < due ? step_due : due;
    if (node.service.service_queue.count > 0 &&
        node.service.transport_sender.state == TRANSPORT_SEND_IDLE)
        due = now_us;
    due = node.service.transport_retry_us > due ? node.service.transport_retry_us : due;
    if (node.claim.move_pause) {
        const std::int64_t after_move = interval_due_us(node.claim.move_claim_us, MOVE_PAUSE_US);
        due = after_move > due ? after_move : due;
    }
    return due;
}
