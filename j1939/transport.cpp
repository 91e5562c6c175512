#include "j1939/transport.h"

#include <algorithm>
#include <cstring>

#include "j1939/identifier.h"

namespace {

std::uint8_t packets_for(std::uint16_t length)
{
    return static_cast<std::uint8_t>((length + TRANSPORT_PACKET_BYTES - 1) /
                                     TRANSPORT_PACKET_BYTES);
}

bool address_is_ours_to_send_from(std::uint8_t address)
{
    return address < J1939_NULL_ADDRESS;
}

// A PDU1 PGN's PS is a destination, not part of the PGN: a TP.CM names it with PS 0.
std::uint32_t pgn_proper(std::uint32_t pgn)
{
    pgn &= 0x3FFFF;
    if (j1939_pf_is_pdu1(static_cast<std::uint8_t>(pgn >> 8)))
        pgn &= 0x3FF00;
    return pgn;
}

// The PGN a TP.CM names in bytes 5-7.
std::uint32_t cm_pgn(const std::uint8_t data[8])
{
    return pgn_proper(data[5] | std::uint32_t{data[6]} << 8 | std::uint32_t{data[7]} << 16);
}

can_frame tp_frame(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination)
{
    can_frame f{};
    f.can_id = encode_identifier({TRANSPORT_PRIORITY, pgn, destination, source});
    f.len = 8;
    return f;
}

// A TP.CM with control byte `control`, bytes 1-4 as given and the message's PGN in 5-7.
can_frame cm_frame(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                   std::uint8_t control, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                   std::uint8_t b4)
{
    can_frame f = tp_frame(PGN_TP_CM, source, destination);
    f.data[0] = control;
    f.data[1] = b1;
    f.data[2] = b2;
    f.data[3] = b3;
    f.data[4] = b4;
    f.data[5] = static_cast<std::uint8_t>(pgn & 0xFF);
    f.data[6] = static_cast<std::uint8_t>((pgn >> 8) & 0xFF);
    f.data[7] = static_cast<std::uint8_t>((pgn >> 16) & 0xFF);
    return f;
}

can_frame announce_frame(std::uint8_t control, std::uint8_t source, std::uint8_t destination,
                         std::uint32_t pgn, std::uint16_t length, std::uint8_t packets)
{
    // BAM and RTS alike say "no limit" (0xFF) for packets per CTS: our buffer holds it all.
    return cm_frame(source, destination, pgn, control, static_cast<std::uint8_t>(length & 0xFF),
                    static_cast<std::uint8_t>(length >> 8), packets, 0xFF);
}

can_frame abort_frame(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                      std::uint8_t reason)
{
    return cm_frame(source, destination, pgn, TP_CM_ABORT, reason, 0xFF, 0xFF, 0xFF);
}

can_frame data_frame(std::uint8_t source, std::uint8_t destination, const std::uint8_t *data,
                     std::uint16_t length, std::uint16_t sequence)
{
    can_frame f = tp_frame(PGN_TP_DT, source, destination);
    std::memset(f.data, 0xFF, sizeof f.data);
    f.data[0] = static_cast<std::uint8_t>(sequence);
    const int offset = (sequence - 1) * TRANSPORT_PACKET_BYTES;
    const int n = std::min<int>(TRANSPORT_PACKET_BYTES, length - offset);
    std::memcpy(f.data + 1, data + offset, static_cast<std::size_t>(n));
    return f;
}

void store_packet(std::uint8_t *data, std::uint16_t length, const can_frame &frame)
{
    const int offset = (frame.data[0] - 1) * TRANSPORT_PACKET_BYTES;
    const int n = std::min<int>(TRANSPORT_PACKET_BYTES, length - offset);
    std::memcpy(data + offset, frame.data + 1, static_cast<std::size_t>(n));
}

// --- Sending ----------------------------------------------------------------------------------

void sender_abort(TransportSender &sender, std::uint8_t reason, std::int64_t now_us)
{
    sender.state = TRANSPORT_SEND_ABORT;
    sender.abort_reason = reason;
    sender.due_us = now_us;
}

void sender_end(TransportSender &sender, TransportSendOutcome outcome)
{
    sender.state = TRANSPORT_SEND_IDLE;
    sender.outcome = outcome;
}

void note_sent_once(TransportSender &sender)
{
    const int k = sender.next_packet - 1;
    const auto bit = static_cast<std::uint8_t>(1u << (k % 8));
    if ((sender.sent_once[k / 8] & bit) == 0) {
        sender.sent_once[k / 8] = static_cast<std::uint8_t>(sender.sent_once[k / 8] | bit);
        sender.distinct_sent++;
    }
}

void sender_on_cts(TransportSender &sender, const can_frame &frame, std::int64_t now_us)
{
    if (sender.state == TRANSPORT_SEND_DATA) {
        sender_abort(sender, TRANSPORT_ABORT_CTS_IN_DATA, now_us);
        return;
    }
    // Before our RTS has gone out a CTS answers nothing; while our Abort waits it is too late.
    if (sender.state != TRANSPORT_SEND_WAIT_CTS && sender.state != TRANSPORT_SEND_WAIT_EOMA)
        return;
    const std::uint8_t count = frame.data[1];
    const std::uint8_t first = frame.data[2];
    if (count == 0) {
        // The receiver renews a hold every Th; T4 without one and we give up.
        sender.state = TRANSPORT_SEND_WAIT_CTS;
        sender.due_us = now_us + TRANSPORT_T4_US;
        return;
    }
    if (first == 0 || first > sender.packets) {
        sender_abort(sender, TRANSPORT_ABORT_OTHER, now_us);
        return;
    }
    if (first <= sender.highest_sent && ++sender.retransmits > TRANSPORT_MAX_RETRANSMITS) {
        sender_abort(sender, TRANSPORT_ABORT_RETRANSMITS, now_us);
        return;
    }
    sender.next_packet = first;
    sender.window_end = static_cast<std::uint8_t>(std::min<int>(first + count - 1, sender.packets));
    sender.state = TRANSPORT_SEND_DATA;
    sender.due_us = now_us;
}

// --- Receiving --------------------------------------------------------------------------------

bool session_is_bam(const TransportRxSession &s)
{
    return j1939_address_is_global(s.destination);
}

TransportRxSession *find_session(TransportReceiver &receiver, std::uint8_t source, bool bam)
{
    for (auto &s : receiver.sessions)
        if (s.state != TRANSPORT_RX_FREE && s.source == source && session_is_bam(s) == bam)
            return &s;
    return nullptr;
}

TransportRxSession *free_session(TransportReceiver &receiver)
{
    for (auto &s : receiver.sessions)
        if (s.state == TRANSPORT_RX_FREE)
            return &s;
    return nullptr;
}

void refuse(TransportReceiver &receiver, std::uint8_t own_address, std::uint8_t requester,
            std::uint32_t pgn, std::uint8_t reason, std::int64_t now_us)
{
    for (auto &r : receiver.refusals) {
        if (!r.queued) {
            r = TransportRefusal{true, own_address, requester, reason, pgn, now_us};
            return;
        }
    }
}

void rx_abort(TransportRxSession &s, std::uint8_t reason, std::int64_t now_us)
{
    s.state = TRANSPORT_RX_ABORT;
    s.abort_reason = reason;
    s.due_us = now_us;
}

// What was meant for an address we no longer hold cannot be answered from it.
void forget_old_address(TransportReceiver &receiver, std::uint8_t own_address)
{
    for (auto &s : receiver.sessions)
        if (s.state != TRANSPORT_RX_FREE && !session_is_bam(s) && s.destination != own_address)
            s.state = TRANSPORT_RX_FREE;
    for (auto &r : receiver.refusals)
        if (r.queued && r.source != own_address)
            r.queued = false;
}

bool size_is_valid(std::uint16_t length, std::uint8_t packets)
{
    return length >= TRANSPORT_MIN_BYTES && length <= TRANSPORT_MAX_BYTES &&
           packets == packets_for(length);
}

void start_session(TransportRxSession &s, const J1939Id &id, const can_frame &frame,
                   std::int64_t now_us)
{
    s.source = id.source;
    s.destination = id.destination;
    s.length = static_cast<std::uint16_t>(frame.data[1] | frame.data[2] << 8);
    s.packets = frame.data[3];
    // 0 is no limit we could keep to; read it as none.
    s.max_per_cts = frame.data[4] == 0 ? 0xFF : frame.data[4];
    s.pgn = cm_pgn(frame.data);
    s.next_packet = 1;
    s.window_end = 0;
    s.abort_reason = 0;
    if (session_is_bam(s)) {
        s.state = TRANSPORT_RX_BAM;
        s.due_us = now_us + TRANSPORT_T1_US;
    } else {
        s.state = TRANSPORT_RX_CTS;
        s.due_us = now_us;
    }
}

bool pgn_is_taken(const TransportReceiver &receiver, std::uint32_t pgn)
{
    for (int n = 0; n < receiver.pgn_count; n++)
        if (receiver.pgns[n] == pgn)
            return true;
    return false;
}

void on_bam(TransportReceiver &receiver, const J1939Id &id, const can_frame &frame,
            std::int64_t now_us)
{
    if (!j1939_address_is_global(id.destination))
        return;
    const auto length = static_cast<std::uint16_t>(frame.data[1] | frame.data[2] << 8);
    if (!size_is_valid(length, frame.data[3]))
        return;
    // A sender starts a new BAM only when it has given up the last one: its packets from now
    // on are the new message's, whether we take that or not.
    TransportRxSession *s = find_session(receiver, id.source, true);
    if (!pgn_is_taken(receiver, cm_pgn(frame.data))) {
        if (s != nullptr)
            s->state = TRANSPORT_RX_FREE;
        return;
    }
    if (s == nullptr)
        s = free_session(receiver);
    if (s != nullptr)
        start_session(*s, id, frame, now_us);
}

void on_rts(TransportReceiver &receiver, std::uint8_t own_address, const J1939Id &id,
            const can_frame &frame, std::int64_t now_us)
{
    if (id.destination != own_address || !address_is_ours_to_send_from(own_address))
        return;
    const std::uint32_t pgn = cm_pgn(frame.data);
    const auto length = static_cast<std::uint16_t>(frame.data[1] | frame.data[2] << 8);
    if (!size_is_valid(length, frame.data[3])) {
        const std::uint8_t reason =
            length > TRANSPORT_MAX_BYTES ? TRANSPORT_ABORT_TOO_LONG : TRANSPORT_ABORT_OTHER;
        refuse(receiver, own_address, id.source, pgn, reason, now_us);
        return;
    }
    // Refused at once, so that the sender need not wait for T3 to learn it.
    if (!pgn_is_taken(receiver, pgn)) {
        refuse(receiver, own_address, id.source, pgn, TRANSPORT_ABORT_OTHER, now_us);
        return;
    }
    TransportRxSession *s = find_session(receiver, id.source, false);
    if (s != nullptr && s->pgn != pgn) {
        // One connection per sender: the one under way goes on.
        refuse(receiver, own_address, id.source, pgn, TRANSPORT_ABORT_BUSY, now_us);
        return;
    }
    // The same PGN again: the sender has started over, and the old session is given up
    // without an Abort, as J1939-21 asks.
    if (s == nullptr)
        s = free_session(receiver);
    // "In sessions already, cannot take another": reason 2 would say that a session under way
    // was given up for other work, which none was.
    if (s == nullptr) {
        refuse(receiver, own_address, id.source, pgn, TRANSPORT_ABORT_BUSY, now_us);
        return;
    }
    start_session(*s, id, frame, now_us);
}

void on_cm(TransportReceiver &receiver, std::uint8_t own_address, const J1939Id &id,
           const can_frame &frame, std::int64_t now_us)
{
    switch (frame.data[0]) {
    case TP_CM_BAM:
        on_bam(receiver, id, frame, now_us);
        break;
    case TP_CM_RTS:
        on_rts(receiver, own_address, id, frame, now_us);
        break;
    case TP_CM_ABORT: {
        if (id.destination != own_address)
            break;
        TransportRxSession *s = find_session(receiver, id.source, false);
        if (s != nullptr && s->pgn == cm_pgn(frame.data))
            s->state = TRANSPORT_RX_FREE;
        break;
    }
    default: // CTS and EOMA are the sender's; anything else means nothing
        break;
    }
}

void complete(TransportRxSession &s, TransportMessage &out)
{
    out.pgn = s.pgn;
    out.source = s.source;
    out.destination = s.destination;
    out.length = s.length;
    std::memcpy(out.data, s.data, s.length);
}

bool on_bam_packet(TransportRxSession &s, const can_frame &frame, std::int64_t now_us,
                   TransportMessage &out)
{
    const std::uint8_t sequence = frame.data[0];
    if (frame.len >= 8 && sequence != 0 && sequence < s.next_packet)
        return false;
    // A BAM lost a packet or sent a broken one: nobody repeats it, the message cannot be whole.
    if (frame.len < 8 || sequence != s.next_packet) {
        s.state = TRANSPORT_RX_FREE;
        return false;
    }
    store_packet(s.data, s.length, frame);
    s.next_packet++;
    if (sequence == s.packets) {
        complete(s, out);
        s.state = TRANSPORT_RX_FREE;
        return true;
    }
    s.due_us = now_us + TRANSPORT_T1_US;
    return false;
}

bool on_connection_packet(TransportRxSession &s, const can_frame &frame, std::int64_t now_us,
                          TransportMessage &out)
{
    if (s.state == TRANSPORT_RX_ABORT)
        return false;
    if (frame.len < 8) {
        rx_abort(s, TRANSPORT_ABORT_UNEXPECTED_DATA, now_us);
        return false;
    }
    const std::uint8_t sequence = frame.data[0];
    // A repeat of a packet we have: the sender missed our CTS or went back; no harm.
    if (sequence != 0 && sequence < s.next_packet)
        return false;
    if (s.state != TRANSPORT_RX_DATA) {
        rx_abort(s, TRANSPORT_ABORT_UNEXPECTED_DATA, now_us);
        return false;
    }
    if (sequence != s.next_packet) {
        rx_abort(s, TRANSPORT_ABORT_BAD_SEQUENCE, now_us);
        return false;
    }
    store_packet(s.data, s.length, frame);
    s.next_packet++;
    if (sequence == s.packets) {
        complete(s, out);
        s.state = TRANSPORT_RX_EOMA;
        s.due_us = now_us;
        return true;
    }
    if (sequence == s.window_end) {
        s.state = TRANSPORT_RX_CTS;
        s.due_us = now_us;
    } else {
        s.due_us = now_us + TRANSPORT_T1_US;
    }
    return false;
}

bool on_dt(TransportReceiver &receiver, std::uint8_t own_address, const J1939Id &id,
           const can_frame &frame, std::int64_t now_us, TransportMessage &out)
{
    const bool bam = j1939_address_is_global(id.destination);
    if (!bam && id.destination != own_address)
        return false;
    TransportRxSession *s = find_session(receiver, id.source, bam);
    if (s == nullptr)
        return false;
    return bam ? on_bam_packet(*s, frame, now_us, out)
               : on_connection_packet(*s, frame, now_us, out);
}

std::uint8_t cts_count(const TransportRxSession &s)
{
    return static_cast<std::uint8_t>(std::min<int>(s.packets - s.next_packet + 1, s.max_per_cts));
}

} // namespace

// --- Sending ----------------------------------------------------------------------------------

TransportSender transport_sender_init()
{
    return TransportSender{};
}

bool transport_send_start(TransportSender &sender, std::uint8_t own_address,
                          std::uint8_t destination, std::uint32_t pgn, const std::uint8_t *data,
                          std::uint16_t length, std::int64_t now_us)
{
    if (sender.state != TRANSPORT_SEND_IDLE || length < TRANSPORT_MIN_BYTES ||
        length > TRANSPORT_MAX_BYTES || !address_is_ours_to_send_from(own_address) ||
        j1939_address_is_null(destination) || destination == own_address)
        return false;
    std::memcpy(sender.data, data, length);
    sender.length = length;
    sender.pgn = pgn_proper(pgn);
    sender.source = own_address;
    sender.destination = destination;
    sender.packets = packets_for(length);
    sender.next_packet = 1;
    sender.window_end = 0;
    sender.highest_sent = 0;
    sender.retransmits = 0;
    std::memset(sender.sent_once, 0, sizeof sender.sent_once);
    sender.distinct_sent = 0;
    sender.abort_reason = 0;
    sender.outcome = TRANSPORT_SENT_NONE;
    sender.state = j1939_address_is_global(destination) ? TRANSPORT_SEND_BAM : TRANSPORT_SEND_RTS;
    sender.due_us = now_us;
    return true;
}

bool transport_send_step(TransportSender &sender, std::uint8_t own_address, std::int64_t now_us,
                         can_frame &out)
{
    if (sender.state == TRANSPORT_SEND_IDLE)
        return false;
    if (own_address != sender.source) {
        sender_end(sender, TRANSPORT_SENT_CANCELLED);
        return false;
    }
    if (now_us < sender.due_us)
        return false;
    if (sender.state == TRANSPORT_SEND_WAIT_CTS || sender.state == TRANSPORT_SEND_WAIT_EOMA)
        sender_abort(sender, TRANSPORT_ABORT_TIMEOUT, now_us);

    switch (sender.state) {
    case TRANSPORT_SEND_BAM:
        out = announce_frame(TP_CM_BAM, sender.source, J1939_GLOBAL_ADDRESS, sender.pgn,
                             sender.length, sender.packets);
        return true;
    case TRANSPORT_SEND_RTS:
        out = announce_frame(TP_CM_RTS, sender.source, sender.destination, sender.pgn,
                             sender.length, sender.packets);
        return true;
    case TRANSPORT_SEND_BAM_DATA:
    case TRANSPORT_SEND_DATA:
        out = data_frame(sender.source, sender.destination, sender.data, sender.length,
                         sender.next_packet);
        return true;
    case TRANSPORT_SEND_ABORT:
        out = abort_frame(sender.source, sender.destination, sender.pgn, sender.abort_reason);
        return true;
    default:
        return false;
    }
}

void transport_send_sent(TransportSender &sender, std::int64_t now_us)
{
    switch (sender.state) {
    case TRANSPORT_SEND_BAM:
        sender.state = TRANSPORT_SEND_BAM_DATA;
        sender.due_us = now_us + TRANSPORT_BAM_INTERVAL_US;
        break;
    case TRANSPORT_SEND_BAM_DATA:
        if (sender.next_packet >= sender.packets) {
            sender_end(sender, TRANSPORT_SENT_DONE);
            break;
        }
        sender.next_packet++;
        sender.due_us = now_us + TRANSPORT_BAM_INTERVAL_US;
        break;
    case TRANSPORT_SEND_RTS:
        sender.state = TRANSPORT_SEND_WAIT_CTS;
        sender.due_us = now_us + TRANSPORT_T3_US;
        break;
    case TRANSPORT_SEND_DATA:
        sender.highest_sent =
            std::max(sender.highest_sent, static_cast<std::uint8_t>(sender.next_packet));
        note_sent_once(sender);
        if (sender.next_packet >= sender.window_end) {
            sender.state = sender.window_end == sender.packets ? TRANSPORT_SEND_WAIT_EOMA
                                                               : TRANSPORT_SEND_WAIT_CTS;
            sender.due_us = now_us + TRANSPORT_T3_US;
            break;
        }
        sender.next_packet++;
        sender.due_us = now_us + TRANSPORT_PACKET_GAP_US;
        break;
    case TRANSPORT_SEND_ABORT:
        sender_end(sender, TRANSPORT_SENT_ABORTED);
        break;
    default:
        break;
    }
}

void transport_send_on_frame(TransportSender &sender, std::uint8_t own_address,
                             const can_frame &frame, std::int64_t now_us)
{
    if (sender.state == TRANSPORT_SEND_IDLE || own_address != sender.source ||
        j1939_address_is_global(sender.destination) || frame.len < 8)
        return;
    const J1939Id id = decode_identifier(frame.can_id & J1939_ID_MASK);
    if (id.pgn != PGN_TP_CM || id.source != sender.destination || id.destination != sender.source ||
        cm_pgn(frame.data) != sender.pgn)
        return;
    switch (frame.data[0]) {
    case TP_CM_CTS:
        sender_on_cts(sender, frame, now_us);
        break;
    case TP_CM_EOMA:
        // The receiver has the whole message, even when it asked for packets again and then
        // found it needed no more of them.
        if (sender.packets > 0 && sender.distinct_sent == sender.packets)
            sender_end(sender, TRANSPORT_SENT_DONE);
        break;
    case TP_CM_ABORT:
        // The receiver has closed the connection: our own Abort, if one waits, is not needed.
        sender.abort_reason = frame.data[1];
        sender_end(sender, TRANSPORT_SENT_ABORTED);
        break;
    default:
        break;
    }
}

std::int64_t transport_send_due_us(const TransportSender &sender)
{
    return sender.state == TRANSPORT_SEND_IDLE ? TRANSPORT_NEVER_US : sender.due_us;
}

// --- Receiving --------------------------------------------------------------------------------

TransportReceiver transport_receiver_init(const std::uint32_t *pgns, int count)
{
    TransportReceiver receiver{};
    for (int n = 0; n < count && n < TRANSPORT_RX_PGNS; n++)
        receiver.pgns[receiver.pgn_count++] = pgn_proper(pgns[n]);
    return receiver;
}

bool transport_receive_on_frame(TransportReceiver &receiver, std::uint8_t own_address,
                                const can_frame &frame, std::int64_t now_us, TransportMessage &out)
{
    // Others' BAMs come all the time and an idle receiver has nothing to forget.
    if (!transport_receiver_idle(receiver))
        forget_old_address(receiver, own_address);
    const J1939Id id = decode_identifier(frame.can_id & J1939_ID_MASK);
    // Our address on a frame we did not send is a conflict for address claiming to settle,
    // not a peer.
    if (!address_is_ours_to_send_from(id.source) || id.source == own_address)
        return false;
    if (id.pgn == PGN_TP_CM) {
        if (frame.len >= 8)
            on_cm(receiver, own_address, id, frame, now_us);
        return false;
    }
    if (id.pgn == PGN_TP_DT)
        return on_dt(receiver, own_address, id, frame, now_us, out);
    return false;
}

bool transport_receive_step(TransportReceiver &receiver, std::uint8_t own_address,
                            std::int64_t now_us, can_frame &out)
{
    forget_old_address(receiver, own_address);
    for (auto &s : receiver.sessions) {
        if (now_us < s.due_us)
            continue;
        if (s.state == TRANSPORT_RX_BAM)
            s.state = TRANSPORT_RX_FREE; // nobody to tell
        else if (s.state == TRANSPORT_RX_DATA)
            rx_abort(s, TRANSPORT_ABORT_TIMEOUT, now_us);
    }
    for (const auto &r : receiver.refusals) {
        if (r.queued) {
            out = abort_frame(r.source, r.destination, r.pgn, r.reason);
            return true;
        }
    }
    for (const auto &s : receiver.sessions) {
        switch (s.state) {
        case TRANSPORT_RX_CTS:
            out = cm_frame(s.destination, s.source, s.pgn, TP_CM_CTS, cts_count(s),
                           static_cast<std::uint8_t>(s.next_packet), 0xFF, 0xFF);
            return true;
        case TRANSPORT_RX_EOMA:
            out = announce_frame(TP_CM_EOMA, s.destination, s.source, s.pgn, s.length, s.packets);
            return true;
        case TRANSPORT_RX_ABORT:
            out = abort_frame(s.destination, s.source, s.pgn, s.abort_reason);
            return true;
        default:
            break;
        }
    }
    return false;
}

bool transport_receive_eoma_due(const TransportReceiver &receiver, std::uint8_t own_address)
{
    for (const auto &s : receiver.sessions) {
        if (s.state == TRANSPORT_RX_EOMA && s.destination == own_address)
            return true;
    }
    return false;
}

void transport_receive_sent(TransportReceiver &receiver, std::int64_t now_us)
{
    for (auto &r : receiver.refusals) {
        if (r.queued) {
            r.queued = false;
            return;
        }
    }
    for (auto &s : receiver.sessions) {
        switch (s.state) {
        case TRANSPORT_RX_CTS:
            s.window_end = static_cast<std::uint8_t>(s.next_packet + cts_count(s) - 1);
            s.state = TRANSPORT_RX_DATA;
            s.due_us = now_us + TRANSPORT_T2_US;
            return;
        case TRANSPORT_RX_EOMA:
        case TRANSPORT_RX_ABORT:
            s.state = TRANSPORT_RX_FREE;
            return;
        default:
            break;
        }
    }
}

std::int64_t transport_receive_due_us(const TransportReceiver &receiver)
{
    std::int64_t due = TRANSPORT_NEVER_US;
    for (const auto &r : receiver.refusals)
        if (r.queued)
            due = std::min(due, r.due_us);
    for (const auto &s : receiver.sessions)
        if (s.state != TRANSPORT_RX_FREE)
            due = std::min(due, s.due_us);
    return due;
}
