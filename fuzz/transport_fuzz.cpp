// libFuzzer target: the transport protocol's sender and receiver under hostile TP.CM and TP.DT
// sequences, sizes and sequence numbers.
//
// The input is a sequence of records; each starts with an op byte (op % 7):
//   0 TP.CM     source (1), destination (1), length code (1), data (8). data[0] % 8 picks the
//               control byte: RTS, CTS, EOMA, BAM, Abort, or data[0] as given (5..7).
//   1 TP.DT     source (1), destination (1), length code (1), data (8).
//   2 burst     source (1), destination (1), first sequence number (1), count (1): that many
//               TP.DT packets in a row, their bytes made from the sequence number.
//   3 advance   2 bytes, little-endian, times 64 microseconds (up to about 4 s).
//   4 send      destination (1), length (2, little-endian), PGN choice (1): a send starts.
//   5 move      the node's address becomes one of 0x80, 0x81 and 254 (byte % 3).
//   6 refuse    toggles the transmit queue between taking frames and refusing them.
// Sources and destinations are picked from a few addresses (byte % 8): 0x10..0x13, our
// address, the other of 0x80/0x81, 254, 255. After every record both sides are stepped at
// the current time, every frame they give checked, and counted as sent unless refused.
//
// Checked: a frame is only offered when the _due_us asked for a wake-up by now; every frame is
// TP.CM or TP.DT, priority 7, eight bytes, from our address (never 254); the sender's only
// while a session runs, to its destination, its packets the message's bytes, its TP.CM naming
// its PGN; the receiver's only to a node that sent us an RTS at this address, CTS for at least
// one packet, and CTS only for a PGN the receiver takes; a completed message is 9..1785 bytes
// from a real address, to all or to us, of a PGN taken; no session ever holds a PGN not taken;
// the sessions' counters stay within their message.
// Replay: build-fuzz/lightnode_transport_fuzz FILE, with LIGHTNODE_FUZZ_TRACE=1 for every frame
// out and every message completed on standard error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/can.h>

#include "fuzz/fuzz_check.h"
#include "j1939/identifier.h"
#include "j1939/transport.h"

namespace {

constexpr std::int64_t START_US = 1000000000;
constexpr std::uint32_t PGNS[4] = {0xFEDA, 0xFED8, 0xEF00, 0xFECA};
// The receiver takes the first two; the others are traffic it does not act on.
constexpr int TAKEN = 2;

bool taken(std::uint32_t pgn)
{
    return pgn == PGNS[0] || pgn == PGNS[1];
}

struct Run {
    TransportSender sender;
    TransportReceiver receiver;
    TransportMessage message;
    std::uint8_t own;
    std::int64_t now_us;
    bool refusing;
    bool asked[256]; // sent us an RTS at our present address
    std::uint8_t sent_data[TRANSPORT_MAX_BYTES];
};

Run run;            // one input at a time; reset at the start of each
bool trace = false; // LIGHTNODE_FUZZ_TRACE set

void trace_frame(const char *who, const can_frame &f)
{
    if (!trace)
        return;
    std::fprintf(stderr, "%10lld %s %08X", static_cast<long long>(run.now_us), who, f.can_id);
    for (int i = 0; i < 8; i++)
        std::fprintf(stderr, " %02X", f.data[i]);
    std::fputc('\n', stderr);
}

std::uint8_t pick_address(std::uint8_t byte)
{
    static constexpr std::uint8_t others[4] = {0x10, 0x11, 0x12, 0x13};
    switch (byte % 8) {
    case 4:
        return run.own;
    case 5:
        return run.own == 0x80 ? 0x81 : 0x80;
    case 6:
        return J1939_NULL_ADDRESS;
    case 7:
        return J1939_GLOBAL_ADDRESS;
    default:
        return others[byte % 4];
    }
}

can_frame frame_of(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination,
                   std::uint8_t len, const std::uint8_t *data)
{
    can_frame f{};
    f.can_id = encode_identifier({7, pgn, destination, source});
    f.len = static_cast<std::uint8_t>(len % 9);
    std::memcpy(f.data, data, 8);
    return f;
}

void check_sessions()
{
    for (const auto &s : run.receiver.sessions) {
        if (s.state == TRANSPORT_RX_FREE)
            continue;
        CHECK(s.length >= TRANSPORT_MIN_BYTES && s.length <= TRANSPORT_MAX_BYTES, "length %u",
              s.length);
        CHECK(s.next_packet >= 1 && s.next_packet <= s.packets + 1, "next %u of %u", s.next_packet,
              s.packets);
        CHECK(s.window_end <= s.packets, "window end %u of %u", s.window_end, s.packets);
        CHECK(taken(s.pgn), "a session for %05X, which is not taken", s.pgn);
    }
    const TransportSender &t = run.sender;
    if (t.state != TRANSPORT_SEND_IDLE) {
        CHECK(t.next_packet >= 1 && t.next_packet <= t.packets, "next %u of %u", t.next_packet,
              t.packets);
        CHECK(t.window_end <= t.packets, "window end %u of %u", t.window_end, t.packets);
    }
}

void feed(const can_frame &f)
{
    const J1939Id id = decode_identifier(f.can_id & J1939_ID_MASK);
    if (id.pgn == PGN_TP_CM && f.len >= 8 && f.data[0] == TP_CM_RTS && id.destination == run.own)
        run.asked[id.source] = true;
    transport_send_on_frame(run.sender, run.own, f, run.now_us);
    if (transport_receive_on_frame(run.receiver, run.own, f, run.now_us, run.message)) {
        const TransportMessage &m = run.message;
        if (trace)
            std::fprintf(stderr, "%10lld message %05X of %u bytes from %u to %u\n",
                         static_cast<long long>(run.now_us), m.pgn, m.length, m.source,
                         m.destination);
        CHECK(m.length >= TRANSPORT_MIN_BYTES && m.length <= TRANSPORT_MAX_BYTES, "message of %u",
              m.length);
        CHECK(m.source < J1939_NULL_ADDRESS, "message from %u", m.source);
        CHECK(m.destination == J1939_GLOBAL_ADDRESS || m.destination == run.own,
              "message to %u at %u", m.destination, run.own);
        CHECK(taken(m.pgn), "a message of %05X, which is not taken", m.pgn);
    }
    check_sessions();
}

void check_common(const can_frame &f, const J1939Id &id)
{
    CHECK(f.can_id & CAN_EFF_FLAG, "frame %08X not extended", f.can_id);
    CHECK(f.len == 8, "length %u", f.len);
    CHECK(id.priority == TRANSPORT_PRIORITY, "priority %u", id.priority);
    CHECK(id.pgn == PGN_TP_CM || id.pgn == PGN_TP_DT, "PGN %05X", id.pgn);
    CHECK(id.source == run.own && run.own < J1939_NULL_ADDRESS, "from %u at %u", id.source,
          run.own);
}

void check_sender_frame(const can_frame &f)
{
    const J1939Id id = decode_identifier(f.can_id & J1939_ID_MASK);
    const TransportSender &t = run.sender;
    check_common(f, id);
    CHECK(id.destination == t.destination, "to %u, session to %u", id.destination, t.destination);
    if (id.pgn == PGN_TP_DT) {
        const int k = f.data[0];
        CHECK(k >= 1 && k <= t.packets, "packet %d of %u", k, t.packets);
        for (int i = 0; i < 7; i++) {
            const int at = (k - 1) * 7 + i;
            const std::uint8_t want = at < t.length ? run.sent_data[at] : 0xFF;
            CHECK(f.data[1 + i] == want, "packet %d byte %d", k, i);
        }
        return;
    }
    const std::uint32_t pgn =
        f.data[5] | std::uint32_t{f.data[6]} << 8 | std::uint32_t{f.data[7]} << 16;
    CHECK(pgn == t.pgn, "TP.CM names %05X, session %05X", pgn, t.pgn);
}

void check_receiver_frame(const can_frame &f)
{
    const J1939Id id = decode_identifier(f.can_id & J1939_ID_MASK);
    check_common(f, id);
    CHECK(id.pgn == PGN_TP_CM, "the receiver sent a TP.DT");
    CHECK(run.asked[id.destination], "to %u, who sent us no RTS", id.destination);
    CHECK(f.data[0] == TP_CM_CTS || f.data[0] == TP_CM_EOMA || f.data[0] == TP_CM_ABORT,
          "control byte %u", f.data[0]);
    const std::uint32_t pgn =
        f.data[5] | std::uint32_t{f.data[6]} << 8 | std::uint32_t{f.data[7]} << 16;
    if (f.data[0] == TP_CM_CTS) {
        CHECK(f.data[1] >= 1 && f.data[2] >= 1, "CTS %u from %u", f.data[1], f.data[2]);
        CHECK(taken(pgn), "CTS for %05X, which is not taken", pgn);
    }
}

void step_all()
{
    can_frame f{};
    for (int i = 0; i < 600; i++) {
        const std::int64_t due = transport_send_due_us(run.sender);
        const bool running = run.sender.state != TRANSPORT_SEND_IDLE;
        if (!transport_send_step(run.sender, run.own, run.now_us, f))
            break;
        CHECK(running && due <= run.now_us, "a frame due at %lld offered at %lld",
              static_cast<long long>(due), static_cast<long long>(run.now_us));
        trace_frame("sender  ", f);
        check_sender_frame(f);
        if (run.refusing)
            break;
        transport_send_sent(run.sender, run.now_us);
        check_sessions();
    }
    for (int i = 0; i < 40; i++) {
        const std::int64_t due = transport_receive_due_us(run.receiver);
        if (!transport_receive_step(run.receiver, run.own, run.now_us, f))
            break;
        CHECK(due <= run.now_us, "a frame due at %lld offered at %lld", static_cast<long long>(due),
              static_cast<long long>(run.now_us));
        trace_frame("receiver", f);
        check_receiver_frame(f);
        if (run.refusing)
            break;
        transport_receive_sent(run.receiver, run.now_us);
        check_sessions();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    trace = std::getenv("LIGHTNODE_FUZZ_TRACE") != nullptr;
    run.sender = transport_sender_init();
    run.receiver = transport_receiver_init(PGNS, TAKEN);
    run.own = 0x80;
    run.now_us = START_US;
    run.refusing = false;
    std::memset(run.asked, 0, sizeof run.asked);

    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        const std::uint8_t *p = at + n <= size ? data + at : nullptr;
        at += n;
        return p;
    };
    while (at < size) {
        const std::uint8_t op = data[at++] % 7;
        const std::uint8_t *p = nullptr;
        switch (op) {
        case 0:
        case 1:
            if ((p = take(11)) == nullptr)
                break;
            {
                std::uint8_t bytes[8];
                std::memcpy(bytes, p + 3, 8);
                if (op == 0) {
                    static constexpr std::uint8_t controls[5] = {TP_CM_RTS, TP_CM_CTS, TP_CM_EOMA,
                                                                 TP_CM_BAM, TP_CM_ABORT};
                    if (bytes[0] % 8 < 5)
                        bytes[0] = controls[bytes[0] % 8];
                }
                feed(frame_of(op == 0 ? PGN_TP_CM : PGN_TP_DT, pick_address(p[0]),
                              pick_address(p[1]), p[2], bytes));
            }
            break;
        case 2:
            if ((p = take(4)) == nullptr)
                break;
            for (int k = 0; k < p[3]; k++) {
                const auto sequence = static_cast<std::uint8_t>(p[2] + k);
                std::uint8_t bytes[8] = {sequence};
                for (int i = 1; i < 8; i++)
                    bytes[i] = static_cast<std::uint8_t>(sequence * 7 + i);
                feed(frame_of(PGN_TP_DT, pick_address(p[0]), pick_address(p[1]), 8, bytes));
            }
            break;
        case 3:
            if ((p = take(2)) == nullptr)
                break;
            run.now_us += 64 * static_cast<std::int64_t>(p[0] | p[1] << 8);
            break;
        case 4: {
            if ((p = take(4)) == nullptr)
                break;
            const auto length = static_cast<std::uint16_t>(p[1] | p[2] << 8);
            const bool idle = run.sender.state == TRANSPORT_SEND_IDLE;
            std::uint8_t message[TRANSPORT_MAX_BYTES];
            for (int i = 0; i < TRANSPORT_MAX_BYTES; i++)
                message[i] = static_cast<std::uint8_t>(i * 31 + length);
            const bool started = transport_send_start(run.sender, run.own, pick_address(p[0]),
                                                      PGNS[p[3] % 4], message, length, run.now_us);
            CHECK(!started || idle, "a second session started");
            if (started)
                std::memcpy(run.sent_data, message, length);
            break;
        }
        case 5: {
            if ((p = take(1)) == nullptr)
                break;
            static constexpr std::uint8_t addresses[3] = {0x80, 0x81, J1939_NULL_ADDRESS};
            const std::uint8_t own = addresses[p[0] % 3];
            if (own != run.own)
                std::memset(run.asked, 0, sizeof run.asked);
            run.own = own;
            break;
        }
        default:
            run.refusing = !run.refusing;
            break;
        }
        step_all();
    }
    return 0;
}
