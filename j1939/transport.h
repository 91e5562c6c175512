// The J1939-21 transport protocol: messages of 9..1785 bytes cut into TP.DT packets of seven
// bytes, announced by TP.CM (BAM to all, RTS/CTS to one node). A sender record carries one
// message (the caller keeps one per session it runs side by side: one BAM, and connections
// to different receivers); a receiver takes up to TRANSPORT_RX_SESSIONS messages at once, of
// the PGNs it was built for.
//
// Pure: no system call, no clock, no global state. The caller owns each record, passes every
// TP.CM and TP.DT frame it reads (identifier flags cleared, as from the receive loop) with the
// monotonic reading of the pass (`now_us`, microseconds) and the node's address of the moment
// (`own_address`, which changes when the node moves). What goes out is asked for, one frame at
// a time, with the step functions:
//
//   while (transport_send_step(sender, own, now_us, frame)) {
//       if (write refused) break;           // the same frame is offered again next time
//       transport_send_sent(sender, now_us);
//   }
//
// A step gives the frame due now, if any, and does not count it as sent: only the matching
// _sent call moves the session on, so a frame that the transmit queue refuses is simply asked
// for again. Nothing may come between a step and its _sent call. The _due_us functions say by
// which reading the step must run next; the loop sleeps until the earliest of them. After a
// refusal that reading stays in the past: the caller waits its own retry time, not none.
//
// Timeouts run from the reading passed to the _sent or _on_frame call that started the wait;
// a wait of T has run out at a reading of start + T. Frames go out at priority 7, data packets
// padded with 0xFF.
#pragma once

#include <cstdint>

#include <linux/can.h>

inline constexpr std::uint32_t PGN_TP_CM = 0xEC00; // 60416, connection management
inline constexpr std::uint32_t PGN_TP_DT = 0xEB00; // 60160, data transfer

inline constexpr std::uint16_t TRANSPORT_MIN_BYTES = 9;
inline constexpr std::uint16_t TRANSPORT_MAX_BYTES = 1785; // 255 packets of 7
inline constexpr std::uint8_t TRANSPORT_PACKET_BYTES = 7;
inline constexpr std::uint8_t TRANSPORT_PRIORITY = 7;

// TP.CM control byte, data[0].
inline constexpr std::uint8_t TP_CM_RTS = 16;
inline constexpr std::uint8_t TP_CM_CTS = 17;
inline constexpr std::uint8_t TP_CM_EOMA = 19; // End of Message Acknowledgment
inline constexpr std::uint8_t TP_CM_BAM = 32;
inline constexpr std::uint8_t TP_CM_ABORT = 255;

// Connection Abort reasons, data[1] of an Abort.
inline constexpr std::uint8_t TRANSPORT_ABORT_BUSY = 1;        // in other sessions already
inline constexpr std::uint8_t TRANSPORT_ABORT_RESOURCES = 2;   // resources needed elsewhere
inline constexpr std::uint8_t TRANSPORT_ABORT_TIMEOUT = 3;     // a timeout closes the session
inline constexpr std::uint8_t TRANSPORT_ABORT_CTS_IN_DATA = 4; // CTS while data was going out
inline constexpr std::uint8_t TRANSPORT_ABORT_RETRANSMITS = 5; // retransmit requests used up
inline constexpr std::uint8_t TRANSPORT_ABORT_UNEXPECTED_DATA = 6;
inline constexpr std::uint8_t TRANSPORT_ABORT_BAD_SEQUENCE = 7;
inline constexpr std::uint8_t TRANSPORT_ABORT_DUPLICATE_SEQUENCE = 8;
inline constexpr std::uint8_t TRANSPORT_ABORT_TOO_LONG = 9; // message size > 1785
inline constexpr std::uint8_t TRANSPORT_ABORT_OTHER = 250;  // any reason not listed above

// Tr and Th bind the peer and us alike: every answer of ours is due at once, well inside Tr,
// and we never hold a sender, so Th (how often a holding receiver renews its CTS of 0) only
// shows here as the T4 a sender waits after each hold.
inline constexpr std::int64_t TRANSPORT_TR_US = 200000;  // a node's response time, at most
inline constexpr std::int64_t TRANSPORT_TH_US = 500000;  // a receiver's hold is renewed this often
inline constexpr std::int64_t TRANSPORT_T1_US = 750000;  // between two data packets
inline constexpr std::int64_t TRANSPORT_T2_US = 1250000; // from a CTS to its first packet
inline constexpr std::int64_t TRANSPORT_T3_US = 1250000; // from the last packet sent to CTS/EOMA
inline constexpr std::int64_t TRANSPORT_T4_US = 1050000; // a hold (CTS of 0 packets), at most
inline constexpr std::int64_t TRANSPORT_BAM_INTERVAL_US = 50000; // between BAM packets
// Between the packets of one CTS window: longer than a frame takes on the bus at 62.5 kbit/s,
// so that a window never fills the transmit queue ahead of the node's own broadcasts; 255
// packets take half a second, well inside the receiver's T1.
inline constexpr std::int64_t TRANSPORT_PACKET_GAP_US = 2000;
inline constexpr std::int64_t TRANSPORT_NEVER_US = INT64_MAX; // a _due_us with nothing to do

// TP.CM or TP.DT: a frame for transport_send_on_frame and transport_receive_on_frame.
constexpr bool transport_pgn_is_tp(std::uint32_t pgn)
{
    return pgn == PGN_TP_CM || pgn == PGN_TP_DT;
}

// CTS asking again for packets already sent, beyond which the sender aborts with reason 5.
inline constexpr int TRANSPORT_MAX_RETRANSMITS = 3;

// --- Sending ----------------------------------------------------------------------------------

enum TransportSendState {
    TRANSPORT_SEND_IDLE,      // no session; transport_send_start may begin one
    TRANSPORT_SEND_BAM,       // the BAM announcement is due at due_us
    TRANSPORT_SEND_BAM_DATA,  // packet next_packet is due at due_us
    TRANSPORT_SEND_RTS,       // the RTS is due at due_us
    TRANSPORT_SEND_WAIT_CTS,  // waiting for a CTS until due_us
    TRANSPORT_SEND_DATA,      // packet next_packet (of ..window_end) is due at due_us
    TRANSPORT_SEND_WAIT_EOMA, // every packet sent; waiting for the EOMA until due_us
    TRANSPORT_SEND_ABORT,     // our Abort (abort_reason) is due at due_us; then idle
};

// How the last session ended; TRANSPORT_SENT_NONE while one runs or before the first.
enum TransportSendOutcome {
    TRANSPORT_SENT_NONE,
    TRANSPORT_SENT_DONE,      // BAM: every packet out; RTS/CTS: the receiver acknowledged all
    TRANSPORT_SENT_ABORTED,   // an Abort went out or came in; abort_reason says why
    TRANSPORT_SENT_CANCELLED, // the node left the address it sent from; nothing more went out
};

struct TransportSender {
    TransportSendState state;
    TransportSendOutcome outcome;
    std::uint8_t abort_reason; // ours or the receiver's, for TRANSPORT_SENT_ABORTED
    std::uint8_t source;       // the address the session started from
    std::uint8_t destination;  // J1939_GLOBAL_ADDRESS for BAM
    std::uint8_t packets;      // in the whole message
    std::uint16_t next_packet; // sequence number of the next packet to send, 1..packets
    std::uint8_t window_end;   // last packet the receiver's CTS asked for
    std::uint8_t highest_sent; // for telling a retransmit request from a new window
    std::uint8_t retransmits;
    std::uint8_t sent_once[32];  // bit k - 1 of the bytes: packet k has gone out
    std::uint16_t distinct_sent; // how many packets have gone out at least once
    std::uint16_t length;
    std::uint32_t pgn;
    std::int64_t due_us; // see TransportSendState
    std::uint8_t data[TRANSPORT_MAX_BYTES];
};

TransportSender transport_sender_init();

// A session that sends `length` bytes of `data` (copied; the caller's buffer is free again on
// return) as `pgn` (a PDU1 PGN's PS is dropped, as TP.CM names it) from `own_address` to
// `destination`: BAM when that is J1939_GLOBAL_ADDRESS, RTS/CTS otherwise. The announcement
// is due at once. False, and nothing changes, while a session runs, for a length outside
// 9..1785, from an address that is not 0..253, or to the null address or our own.
bool transport_send_start(TransportSender &sender, std::uint8_t own_address,
                          std::uint8_t destination, std::uint32_t pgn, const std::uint8_t *data,
                          std::uint16_t length, std::int64_t now_us);

// The frame due at `now_us` in `out`, or false when none is. A wait that has run out turns
// into our Abort with reason 3 here. A session whose source is no longer `own_address` ends
// here as TRANSPORT_SENT_CANCELLED, without a frame.
bool transport_send_step(TransportSender &sender, std::uint8_t own_address, std::int64_t now_us,
                         can_frame &out);

// The frame the last step gave went out at `now_us`.
void transport_send_sent(TransportSender &sender, std::int64_t now_us);

// Every TP.CM frame read. The sender takes CTS, EOMA and Abort from its receiver to its
// source for its PGN, and leaves every other frame alone:
// - CTS of n > 0 packets from packet k: those packets are due, the first at once, the others
//   TRANSPORT_PACKET_GAP_US apart (n cut to the message). One that asks again for packets
//   already sent counts a retransmit. A CTS while a window is still going out is answered
//   with Abort 4, the (TRANSPORT_MAX_RETRANSMITS + 1)th retransmit with Abort 5, k of 0 or
//   beyond the message with Abort 250;
// - CTS of 0 packets: a hold; the wait for the next CTS starts again, T4 long;
// - EOMA once every packet has gone out at least once (also while a window asked for again
//   goes out, or while our timeout's Abort waits): the session is done; before that it means
//   nothing;
// - Abort: the session ends at once, with the receiver's reason.
void transport_send_on_frame(TransportSender &sender, std::uint8_t own_address,
                             const can_frame &frame, std::int64_t now_us);

// The reading by which transport_send_step must run next; TRANSPORT_NEVER_US when idle.
std::int64_t transport_send_due_us(const TransportSender &sender);

// --- Receiving --------------------------------------------------------------------------------

inline constexpr int TRANSPORT_RX_SESSIONS = 4; // messages being received at once
inline constexpr int TRANSPORT_RX_PGNS = 4;     // the PGNs a receiver takes, at most
// Aborts for refused RTS waiting to go out; a refusal beyond them is not sent (its sender
// times out instead).
inline constexpr int TRANSPORT_RX_REFUSALS = 4;

enum TransportRxState {
    TRANSPORT_RX_FREE,
    TRANSPORT_RX_BAM,   // packets from a BAM, until due_us
    TRANSPORT_RX_DATA,  // packets next_packet..window_end of our CTS, until due_us
    TRANSPORT_RX_CTS,   // our CTS for next_packet.. is due
    TRANSPORT_RX_EOMA,  // every packet in; our EOMA is due, then the session is free
    TRANSPORT_RX_ABORT, // our Abort (abort_reason) is due, then the session is free
};

struct TransportRxSession {
    TransportRxState state;
    std::uint8_t source;
    std::uint8_t destination; // J1939_GLOBAL_ADDRESS for BAM, else the address we had
    std::uint8_t packets;
    std::uint8_t max_per_cts;  // the sender's limit from its RTS
    std::uint16_t next_packet; // sequence number expected next (packets + 1 when all are in)
    std::uint8_t window_end;   // last packet our CTS asked for
    std::uint8_t abort_reason;
    std::uint16_t length;
    std::uint32_t pgn;
    std::int64_t due_us; // the wait's end (BAM, DATA); when the frame became due (the others)
    std::uint8_t data[TRANSPORT_MAX_BYTES];
};

// An Abort for an RTS that opened no session.
struct TransportRefusal {
    bool queued;
    std::uint8_t source;      // our address when it was refused
    std::uint8_t destination; // the RTS's sender
    std::uint8_t reason;
    std::uint32_t pgn;
    std::int64_t due_us; // when it was refused
};

struct TransportReceiver {
    TransportRxSession sessions[TRANSPORT_RX_SESSIONS];
    TransportRefusal refusals[TRANSPORT_RX_REFUSALS];
    std::uint32_t pgns[TRANSPORT_RX_PGNS]; // what the receiver's owner acts on (PS 0)
    int pgn_count;
};

// A whole message, received.
struct TransportMessage {
    std::uint32_t pgn; // a PDU1 PGN with PS 0
    std::uint8_t source;
    std::uint8_t destination; // J1939_GLOBAL_ADDRESS (BAM) or our address (RTS/CTS)
    std::uint16_t length;     // 9..1785; data[length..] is not part of the message
    std::uint8_t data[TRANSPORT_MAX_BYTES];
};

// A receiver for messages of the `count` PGNs in `pgns` (at most TRANSPORT_RX_PGNS are kept; a
// PDU1 PGN's PS is dropped). Only these open a session: what the owner does not act on must
// never take a session from what it does.
TransportReceiver transport_receiver_init(const std::uint32_t *pgns, int count);

// Every TP.CM and TP.DT frame read. True when the frame completed a message, which is then in
// `out` (untouched otherwise). The rules, after J1939-21:
// - frames from 254, 255 or our own address, TP.CM shorter than 8 bytes, BAM to one node, RTS
//   to all and RTS to another node are not ours and change nothing;
// - BAM or RTS of a size outside 9..1785, or whose packet count is not the size's: a BAM is
//   ignored, an RTS refused with Abort 9 (over 1785) or 250;
// - BAM or RTS for a PGN not ours: a BAM opens no session (it ends one under way from that
//   source: a sender gives up its last BAM before it starts the next), an RTS is refused at
//   once with Abort 250 (no reason of the table fits "not taken here");
// - a new BAM from a source whose BAM is under way replaces it; a new RTS for the PGN under
//   way from that source replaces that session without an Abort; an RTS for another PGN is
//   refused with Abort 1 and the session goes on;
// - with every session taken a BAM is ignored, an RTS refused with Abort 1;
// - RTS/CTS: our CTS asks for as many packets as the sender allows (all that remain when it
//   sets no limit), and for the rest when those are in; then our EOMA;
// - a packet already received is ignored (the sender repeats itself); a packet past the one
//   expected ends a BAM and aborts an RTS/CTS with reason 7; a packet while none is expected
//   aborts it with reason 6; a packet shorter than 8 bytes ends a BAM, aborts with reason 6;
// - an Abort from a sender for its PGN ends its session, without an answer;
// - waits: T1 between packets (and from a BAM to its first), T2 from our CTS to the first
//   packet; an RTS/CTS that waits too long is aborted with reason 3, a BAM just dropped.
// RTS/CTS sessions and refusals from an address other than `own_address` end without a frame.
bool transport_receive_on_frame(TransportReceiver &receiver, std::uint8_t own_address,
                                const can_frame &frame, std::int64_t now_us, TransportMessage &out);

// The frame due at `now_us` in `out` (a refusal first, then the sessions in order), or false.
// Waits that have run out are dealt with here, as transport_receive_on_frame says.
bool transport_receive_step(TransportReceiver &receiver, std::uint8_t own_address,
                            std::int64_t now_us, can_frame &out);

// The frame the last step gave went out at `now_us`.
void transport_receive_sent(TransportReceiver &receiver, std::int64_t now_us);

// True while our EOMA to a sender that addressed `own_address` has still to go out.
bool transport_receive_eoma_due(const TransportReceiver &receiver, std::uint8_t own_address);

// The reading by which transport_receive_step must run next; TRANSPORT_NEVER_US when idle.
std::int64_t transport_receive_due_us(const TransportReceiver &receiver);

// No session under way and no refusal waiting: transport_receive_step has no frame to give and
// nothing to change, and transport_receive_due_us is TRANSPORT_NEVER_US. Inline, as every pass
// asks, and on a bus of others' traffic it is nearly always so.
inline bool transport_receiver_idle(const TransportReceiver &receiver)
{
    for (const TransportRxSession &s : receiver.sessions)
        if (s.state != TRANSPORT_RX_FREE)
            return false;
    for (const TransportRefusal &r : receiver.refusals)
        if (r.queued)
            return false;
    return true;
}
