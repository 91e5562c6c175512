// What service tools get from the node: the transport protocol both ways, the LED trouble
// codes as DM1 (once a second and on change), DM2 and DM3, Software and ECU Identification on
// Request, and Commanded Address.
//
// - Everything here goes out only when claim_may_send says so (running, outside the pause
//   after a move, never from 254): the transport sessions wait, DM1 waits, answers wait in the
//   queue.
// - A message of up to eight bytes goes out as one frame, always to all (each of these PGNs is
//   PDU2), at once: it never waits behind a transport session.
// - A longer one goes by the transport protocol, as BAM when it is to all and RTS/CTS when it
//   answers one node, on the sessions of node/answers.h: one BAM beside connections to up to
//   ANSWER_CONNECTIONS other requesters, so that no single peer holds up the others. DM1 keeps
//   its second (by BAM it goes before any queued answer).
// - What finds no session waits in service_queue (SERVICE_QUEUE_SIZE entries; the same message
//   to the same destination is queued once); a Request to us that finds it full is answered at
//   once with the Acknowledgment "Cannot Respond" (control byte 3).
// - A frame refused for a full transmit queue: a single frame is dropped, as Lighting Data is;
//   a transport frame is offered again CLAIM_RETRY_US later, and the sessions wait till then.
//   A frame that cannot be written for any other reason is the failure "could not sent
//   diagnostic message" (or "could not sent acknowledgment" for DM3's); the steps after it are
//   not taken.
// - Writes Node's service part; the claim only through node/claim.h, the I/O part only
//   through node_transmit. Calls from the loop's thread only.
#pragma once

#include <cstdint>

#include <linux/can.h>

#include "j1939/network_management.h"
#include "node/node.h"

// The messages the node acts on that come by the transport protocol: only these take a
// receive session (node_setup builds the receiver for them).
inline constexpr std::uint32_t SERVICE_RECEIVED_PGNS[] = {PGN_COMMANDED_ADDRESS};

inline constexpr const char *NODE_SERIAL_VARIABLE = "LIGHTNODE_SERIAL";
// The application ID of lightnode's serial numbers, made once with `systemd-id128 new` and fixed:
// `systemd-id128 machine-id --app-specific=NODE_SERIAL_APP_ID` on a board prints its serial.
inline constexpr const char *NODE_SERIAL_APP_ID = "27b922d342954f3485e556f173ef5bdd";

// Start-up: serial_number from $LIGHTNODE_SERIAL when it is set and not empty (at most
// NODE_SERIAL_MAX characters are kept); else the board's machine id made application-specific
// with NODE_SERIAL_APP_ID, as sd_id128_get_machine_app_specific() makes it (HMAC-SHA256 keyed by
// the machine id over the application ID, in 32 lowercase hex digits): the machine id itself
// must never go out raw (machine-id(5)), and this one cannot be turned back into it; else,
// without a machine id, empty. Reads /etc/machine-id through libsystemd.
void service_load_serial(NodeService &service);

// A TP.CM or TP.DT frame read (identifier flags cleared), for the sender and the receiver. A
// message that completes by RTS/CTS has our EOMA sent at once; then it is acted on when it is
// a Commanded Address (below) and dropped otherwise. Reads the monotonic clock.
PassStatus service_on_transport_frame(Node &node, const can_frame &frame);

// A Request from `requester` to `destination` (ours or all) that answer_request answered with
// REQUEST_ANSWER_MESSAGE: `pgn` goes to all for a Request to all, else to the requester; a
// full queue: "Cannot Respond" for a Request to us, nothing for one to all.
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
// frames, every sender's frames, a held Commanded Address, DM1 when due, and the queued answers
// that find a session.
PassStatus service_step(Node &node, std::int64_t now_us);

// The reading by which service_step must run next, seen from `now_us`.
std::int64_t service_due_us(const Node &node, std::int64_t now_us);
