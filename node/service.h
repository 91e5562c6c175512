// What service tools get from the node: the transport protocol both ways, the LED trouble
// codes as DM1 (once a second and on change), DM2 and DM3, Software and ECU Identification on
// Request, and Commanded Address.
//
// Everything here goes out only while the node is running and outside the pause after a move
// (never from 254): the transport sessions wait, DM1 waits, answers wait in the node's queue.
// A message of up to eight bytes goes out as one frame, always to all (each of these PGNs is
// PDU2); a longer one goes by the transport protocol, as BAM when it is to all and RTS/CTS
// when it answers one node. The sender takes one message at a time; others wait their turn in
// node.service.service_queue (SERVICE_QUEUE_SIZE entries; the same message to the same destination
// is queued once; beyond that a Request goes unanswered and its requester times out). A frame
// refused for a full transmit queue: a single frame is dropped, as Lighting Data is; a
// transport frame is offered again CLAIM_RETRY_US later. Calls from the loop's thread only.
#pragma once

#include <cstdint>

#include <linux/can.h>

#include "node/node.h"

inline constexpr const char *NODE_SERIAL_VARIABLE = "LIGHTNODE_SERIAL";
inline constexpr const char *MACHINE_ID_PATH = "/etc/machine-id";

// Start-up: serial_number from $LIGHTNODE_SERIAL when it is set and not empty, else the
// first line of `machine_id_path` (the board's machine id), else empty. At most
// NODE_SERIAL_MAX characters are kept.
void service_load_serial(NodeService &service, const char *machine_id_path);

// A TP.CM or TP.DT frame read (identifier flags cleared), for the sender and the receiver. A
// message that completes by RTS/CTS has our EOMA sent at once; then it is acted on when it is
// a Commanded Address (below) and dropped otherwise. Reads the monotonic clock.
PassStatus service_on_transport_frame(Node &node, const can_frame &frame);

// A Request from `requester` to `destination` (ours or all) that answer_request answered with
// REQUEST_ANSWER_MESSAGE: `pgn` goes to all for a Request to all, else to the requester.
PassStatus service_answer_request(Node &node, std::uint8_t requester, std::uint8_t destination,
                                  std::uint32_t pgn);

// DM3 from `requester` to `destination`: the previously active DTCs are cleared; a Request to
// our address gets a positive Acknowledgment (to all, as our NACK).
PassStatus service_clear_dtcs(Node &node, std::uint8_t requester, std::uint8_t destination);

// Commanded Address bytes (`length` of them) for our NAME: the claim takes the address
// (claim_take_commanded: 0..253, at once). Any other NAME, or bytes that do not decode, change
// nothing. When our EOMA for the message has not gone out yet (a full queue refused it), the
// claim holds the command (claim_hold_command) and service_step has it taken once the EOMA
// has gone out (or its session has ended otherwise).
PassStatus service_on_commanded_address(Node &node, const std::uint8_t *data, std::uint16_t length);

// The pass's service step at `now_us`, after the LEDs were refreshed: the LED channels'
// `failing` into the DTC table; then, when the node may send (claim_may_send), the receiver's
// frames, the sender's frames, a held Commanded Address, DM1 when due, and the queue while the
// sender is free.
PassStatus service_step(Node &node, std::int64_t now_us);

// The reading by which service_step must run next, seen from `now_us`.
std::int64_t service_due_us(const Node &node, std::int64_t now_us);
