#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "j1939/identifier.h"
#include "j1939/transport.h"

namespace {

constexpr std::uint8_t US = 0x80;
constexpr std::uint8_t PEER = 0x21;
constexpr std::uint32_t PGN_SOFT = 0xFEDA;    // Software Identification, PDU2
constexpr std::uint32_t PGN_COMMAND = 0xFED8; // Commanded Address
constexpr std::uint32_t PGN_UNUSED = 0xFECA;  // DM1, which the receivers here do not take
constexpr std::int64_t T0 = 5000000;

// A receiver that takes what the tests send it: Software Identification and Commanded Address.
TransportReceiver fresh_receiver()
{
    const std::uint32_t taken[] = {PGN_SOFT, PGN_COMMAND};
    return transport_receiver_init(taken, 2);
}

// The message bytes tests send: no two neighbours alike, so a packet in the wrong place shows.
std::vector<std::uint8_t> message(int length, int salt = 0)
{
    std::vector<std::uint8_t> m(static_cast<std::size_t>(length));
    for (int i = 0; i < length; i++)
        m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + salt + 1);
    return m;
}

int packets_of(int length)
{
    return (length + 6) / 7;
}

canid_t id_of(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination)
{
    return encode_identifier({7, pgn, destination, source});
}

can_frame cm(std::uint8_t source, std::uint8_t destination, std::uint8_t control, std::uint8_t b1,
             std::uint8_t b2, std::uint8_t b3, std::uint8_t b4, std::uint32_t pgn = PGN_SOFT)
{
    can_frame f{};
    f.can_id = id_of(PGN_TP_CM, source, destination);
    f.len = 8;
    const std::uint8_t d[8] = {control,
                               b1,
                               b2,
                               b3,
                               b4,
                               static_cast<std::uint8_t>(pgn & 0xFF),
                               static_cast<std::uint8_t>((pgn >> 8) & 0xFF),
                               static_cast<std::uint8_t>(pgn >> 16)};
    std::memcpy(f.data, d, 8);
    return f;
}

can_frame announce(std::uint8_t control, std::uint8_t source, std::uint8_t destination, int length,
                   std::uint32_t pgn = PGN_SOFT, std::uint8_t max_per_cts = 0xFF)
{
    return cm(source, destination, control, static_cast<std::uint8_t>(length & 0xFF),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(packets_of(length)),
              max_per_cts, pgn);
}

can_frame cts(std::uint8_t count, std::uint8_t first, std::uint32_t pgn = PGN_SOFT)
{
    return cm(PEER, US, TP_CM_CTS, count, first, 0xFF, 0xFF, pgn);
}

can_frame eoma(int length, std::uint32_t pgn = PGN_SOFT)
{
    return cm(PEER, US, TP_CM_EOMA, static_cast<std::uint8_t>(length & 0xFF),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(packets_of(length)),
              0xFF, pgn);
}

// Packet `sequence` of `m`, padded with 0xFF.
can_frame dt(std::uint8_t source, std::uint8_t destination, int sequence,
             const std::vector<std::uint8_t> &m)
{
    can_frame f{};
    f.can_id = id_of(PGN_TP_DT, source, destination);
    f.len = 8;
    std::memset(f.data, 0xFF, 8);
    f.data[0] = static_cast<std::uint8_t>(sequence);
    for (int i = 0; i < 7; i++) {
        const int at = (sequence - 1) * 7 + i;
        if (at >= 0 && at < static_cast<int>(m.size()))
            f.data[1 + i] = m[static_cast<std::size_t>(at)];
    }
    return f;
}

void expect_frame(const can_frame &f, canid_t id, const std::uint8_t (&data)[8])
{
    EXPECT_EQ(f.can_id, id);
    EXPECT_EQ(f.len, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(f.data[i], data[i]) << "byte " << i;
}

// A TP.CM as it must go out from `source` to `destination` for PGN_SOFT.
void expect_cm(const can_frame &f, std::uint8_t source, std::uint8_t destination,
               std::uint8_t control, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
               std::uint8_t b4)
{
    expect_frame(f, id_of(PGN_TP_CM, source, destination),
                 {control, b1, b2, b3, b4, 0xDA, 0xFE, 0x00});
}

void expect_abort(const can_frame &f, std::uint8_t source, std::uint8_t destination,
                  std::uint8_t reason, std::uint32_t pgn = PGN_SOFT)
{
    expect_frame(f, id_of(PGN_TP_CM, source, destination),
                 {0xFF, reason, 0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(pgn & 0xFF),
                  static_cast<std::uint8_t>((pgn >> 8) & 0xFF),
                  static_cast<std::uint8_t>(pgn >> 16)});
}

TEST(TransportPgn, OnlyConnectionManagementAndDataTransfer)
{
    EXPECT_TRUE(transport_pgn_is_tp(0xEC00));
    EXPECT_TRUE(transport_pgn_is_tp(0xEB00));
    for (const std::uint32_t pgn : {0xEA00u, 0xED00u, 0xC800u, 0xC700u, 0xFECAu, 0x1EC00u})
        EXPECT_FALSE(transport_pgn_is_tp(pgn)) << std::hex << pgn;
}

// --- Sending ----------------------------------------------------------------------------------

class Sender : public testing::Test {
protected:
    // Every frame due at `now_us`, each counted as sent at once.
    std::vector<can_frame> send_all(std::int64_t now_us, std::uint8_t own = US)
    {
        std::vector<can_frame> out;
        can_frame f{};
        while (out.size() < 300 && transport_send_step(sender, own, now_us, f)) {
            out.push_back(f);
            transport_send_sent(sender, now_us);
        }
        return out;
    }
    bool start(std::uint8_t destination, int length)
    {
        body = message(length);
        return transport_send_start(sender, US, destination, PGN_SOFT, body.data(),
                                    static_cast<std::uint16_t>(length), T0);
    }
    void feed(const can_frame &f, std::int64_t now_us)
    {
        transport_send_on_frame(sender, US, f, now_us);
    }
    // What follows CTS(count, first) at `now_us`, each frame sent when it is due; last_us is
    // when the last of them went out (now_us when none did).
    std::vector<can_frame> after_cts(std::uint8_t count, std::uint8_t first, std::int64_t now_us)
    {
        feed(cts(count, first), now_us);
        std::vector<can_frame> out = send_all(now_us);
        last_us = now_us;
        while (sender.state == TRANSPORT_SEND_DATA) {
            last_us = transport_send_due_us(sender);
            const auto more = send_all(last_us);
            EXPECT_EQ(more.size(), 1u) << "one packet at a time";
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }
    void expect_packets(const std::vector<can_frame> &frames, int first, int last)
    {
        ASSERT_EQ(static_cast<int>(frames.size()), last - first + 1);
        for (int k = first; k <= last; k++) {
            const can_frame want = dt(US, sender.destination, k, body);
            EXPECT_EQ(frames[static_cast<std::size_t>(k - first)].can_id, want.can_id);
            EXPECT_EQ(std::memcmp(frames[static_cast<std::size_t>(k - first)].data, want.data, 8),
                      0)
                << "packet " << k;
        }
    }

    TransportSender sender = transport_sender_init();
    std::vector<std::uint8_t> body;
    std::int64_t last_us = 0;
};

TEST_F(Sender, StartTakesNineTo1785BytesFromAClaimedAddress)
{
    const struct {
        const char *what;
        std::uint8_t own, destination;
        int length;
        bool started;
    } cases[] = {
        {"8 bytes fit one frame", US, PEER, 8, false},
        {"9 bytes", US, PEER, 9, true},
        {"1785 bytes", US, 255, 1785, true},
        {"1786 bytes", US, 255, 1786, false},
        {"from the null address", 254, 255, 100, false},
        {"from the global address", 255, PEER, 100, false},
        {"to the null address", US, 254, 100, false},
        {"to ourselves", US, US, 100, false},
        {"from 0", 0, PEER, 100, true},
        {"from 253", 253, PEER, 100, true},
    };
    for (const auto &c : cases) {
        TransportSender s = transport_sender_init();
        const auto m = message(c.length);
        EXPECT_EQ(transport_send_start(s, c.own, c.destination, PGN_SOFT, m.data(),
                                       static_cast<std::uint16_t>(c.length), T0),
                  c.started)
            << c.what;
        EXPECT_EQ(transport_send_due_us(s), c.started ? T0 : TRANSPORT_NEVER_US) << c.what;
    }
}

TEST_F(Sender, OneSessionAtATime)
{
    ASSERT_TRUE(start(255, 20));
    const auto other = message(30);
    EXPECT_FALSE(transport_send_start(sender, US, PEER, PGN_SOFT, other.data(), 30, T0));
    EXPECT_EQ(sender.length, 20);
}

TEST_F(Sender, TheCallersBufferIsCopied)
{
    ASSERT_TRUE(start(255, 10));
    body.assign(10, 0);
    send_all(T0);
    can_frame f{};
    ASSERT_TRUE(transport_send_step(sender, US, T0 + TRANSPORT_BAM_INTERVAL_US, f));
    EXPECT_EQ(f.data[1], 1) << "the message as it was at the start";
}

struct BamCase {
    int length;
    std::uint8_t length_lo, length_hi, packets;
};

void PrintTo(const BamCase &c, std::ostream *os)
{
    *os << c.length << " bytes";
}

class SenderBam : public Sender, public testing::WithParamInterface<BamCase> {};

TEST_P(SenderBam, AnnouncesThenSendsEveryPacket50msApart)
{
    const BamCase c = GetParam();
    ASSERT_TRUE(start(255, c.length));
    auto frames = send_all(T0);
    ASSERT_EQ(frames.size(), 1u) << "the announcement alone: packets wait 50 ms";
    expect_cm(frames[0], US, 255, TP_CM_BAM, c.length_lo, c.length_hi, c.packets, 0xFF);

    std::int64_t now = T0;
    for (int k = 1; k <= c.packets; k++) {
        EXPECT_EQ(transport_send_due_us(sender), now + TRANSPORT_BAM_INTERVAL_US);
        EXPECT_TRUE(send_all(now + TRANSPORT_BAM_INTERVAL_US - 1).empty()) << "packet " << k;
        now += TRANSPORT_BAM_INTERVAL_US;
        frames = send_all(now);
        ASSERT_EQ(frames.size(), 1u) << "packet " << k;
        const can_frame want = dt(US, 255, k, body);
        EXPECT_EQ(frames[0].can_id, want.can_id);
        EXPECT_EQ(std::memcmp(frames[0].data, want.data, 8), 0) << "packet " << k;
    }
    EXPECT_EQ(sender.state, TRANSPORT_SEND_IDLE);
    EXPECT_EQ(sender.outcome, TRANSPORT_SENT_DONE);
    EXPECT_EQ(transport_send_due_us(sender), TRANSPORT_NEVER_US);
    EXPECT_TRUE(send_all(now + 10 * TRANSPORT_BAM_INTERVAL_US).empty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, SenderBam,
                         testing::Values(BamCase{9, 9, 0, 2}, BamCase{14, 14, 0, 2},
                                         BamCase{15, 15, 0, 3}, BamCase{256, 0, 1, 37},
                                         BamCase{1785, 0xF9, 0x06, 255}));

TEST_F(Sender, LastPacketIsPaddedWith0xFF)
{
    ASSERT_TRUE(start(255, 9));
    send_all(T0);
    send_all(T0 + TRANSPORT_BAM_INTERVAL_US);
    const auto frames = send_all(T0 + 2 * TRANSPORT_BAM_INTERVAL_US);
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], id_of(PGN_TP_DT, US, 255), {2, 50, 57, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

TEST_F(Sender, AFrameNotSentIsOfferedAgain)
{
    ASSERT_TRUE(start(255, 20));
    can_frame first{};
    can_frame again{};
    ASSERT_TRUE(transport_send_step(sender, US, T0, first));
    ASSERT_TRUE(transport_send_step(sender, US, T0 + 30000, again));
    EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
    transport_send_sent(sender, T0 + 30000);
    EXPECT_EQ(transport_send_due_us(sender), T0 + 30000 + TRANSPORT_BAM_INTERVAL_US)
        << "the pacing runs from when it went out";
}

TEST_F(Sender, RtsThenTheWholeMessageForOneCts)
{
    ASSERT_TRUE(start(PEER, 100));
    auto frames = send_all(T0);
    ASSERT_EQ(frames.size(), 1u);
    expect_cm(frames[0], US, PEER, TP_CM_RTS, 100, 0, 15, 0xFF);
    EXPECT_TRUE(send_all(T0 + 1000).empty()) << "nothing before the CTS";

    frames = after_cts(15, 1, T0 + 2000);
    expect_packets(frames, 1, 15);
    EXPECT_EQ(sender.state, TRANSPORT_SEND_WAIT_EOMA);
    feed(eoma(100), last_us + 1000);
    EXPECT_EQ(sender.state, TRANSPORT_SEND_IDLE);
    EXPECT_EQ(sender.outcome, TRANSPORT_SENT_DONE);
}

TEST_F(Sender, HonoursTheWindowsOfEachCts)
{
    ASSERT_TRUE(start(PEER, 100)); // 15 packets
    send_all(T0);
    expect_packets(after_cts(4, 1, T0 + 1000), 1, 4);
    EXPECT_EQ(sender.state, TRANSPORT_SEND_WAIT_CTS);
    EXPECT_TRUE(send_all(last_us + 1000).empty());
    expect_packets(after_cts(1, 5, last_us + 2000), 5, 5);
    expect_packets(after_cts(8, 6, last_us + 1000), 6, 13);
    expect_packets(after_cts(200, 14, last_us + 1000), 14, 15); // cut to the message
    EXPECT_EQ(sender.state, TRANSPORT_SEND_WAIT_EOMA);
    EXPECT_EQ(sender.retransmits, 0);
}

TEST_F(Sender, PacketsOfAWindowGoOutTheGapApart)
{
    ASSERT_TRUE(start(PEER, 30));
    send_all(T0);
    feed(cts(3, 1), T0 + 1000);
    std::int64_t now = T0 + 1000;
    for (int k = 1; k <= 3; k++) {
        EXPECT_EQ(transport_send_due_us(sender), now) << "packet " << k;
        EXPECT_TRUE(send_all(now - 1).empty()) << "packet " << k;
        expect_packets(send_all(now), k, k);
        now += TRANSPORT_PACKET_GAP_US;
    }
    EXPECT_EQ(transport_send_due_us(sender), now - TRANSPORT_PACKET_GAP_US + TRANSPORT_T3_US);
}

TEST_F(Sender, CtsForPacketsAgainIsARetransmitUpToTheLimit)
{
    ASSERT_TRUE(start(PEER, 100));
    send_all(T0);
    expect_packets(after_cts(15, 1, T0 + 1000), 1, 15);
    for (int r = 1; r <= TRANSPORT_MAX_RETRANSMITS; r++) {
        expect_packets(after_cts(2, 7, last_us + 1000), 7, 8);
        EXPECT_EQ(sender.retransmits, r);
    }
    const auto frames = after_cts(2, 7, last_us + 1000);
    ASSERT_EQ(frames.size(), 1u);
    expect_abort(frames[0], US, PEER, TRANSPORT_ABORT_RETRANSMITS);
    EXPECT_EQ(sender.outcome, TRANSPORT_SENT_ABORTED);
    EXPECT_EQ(sender.abort_reason, TRANSPORT_ABORT_RETRANSMITS);
}

// The EOMA ends the session once every packet has gone out at least once, whatever the
// sender was doing: packets asked for again, or still waiting for a CTS.
TEST_F(Sender, EomaOnceEveryPacketIsOutEndsTheSession)
{
    const struct {
        const char *what;
        int windows[3][2]; // CTS (count, first) answered before the EOMA; count 0 ends the list
        bool mid_window;   // the EOMA comes while the last window still goes out
        bool done;
    } cases[] = {
        {"after the last packet", {{15, 1}, {0, 0}, {0, 0}}, false, true},
        {"after packet 2 again", {{15, 1}, {1, 2}, {0, 0}}, false, true},
        {"after packets 2-4 again, mid window", {{15, 1}, {3, 2}, {0, 0}}, true, true},
        {"after windows that covered all", {{8, 1}, {8, 8}, {2, 3}}, false, true},
        {"before every packet went out", {{8, 1}, {0, 0}, {0, 0}}, false, false},
        {"packets 9-15 only", {{7, 9}, {0, 0}, {0, 0}}, false, false},
    };
    for (const auto &c : cases) {
        sender = transport_sender_init();
        ASSERT_TRUE(start(PEER, 100)); // 15 packets
        send_all(T0);
        std::int64_t now = T0 + 1000;
        for (int n = 0; n < 3 && c.windows[n][0] != 0; n++) {
            const auto &w = c.windows[n];
            const bool last = n == 2 || c.windows[n + 1][0] == 0;
            feed(cts(static_cast<std::uint8_t>(w[0]), static_cast<std::uint8_t>(w[1])), now);
            send_all(now);
            while (!(last && c.mid_window) && sender.state == TRANSPORT_SEND_DATA) {
                now = transport_send_due_us(sender);
                send_all(now);
            }
            now += 1000;
        }
        feed(eoma(100), now);
        if (c.done) {
            EXPECT_EQ(sender.state, TRANSPORT_SEND_IDLE) << c.what;
            EXPECT_EQ(sender.outcome, TRANSPORT_SENT_DONE) << c.what;
            EXPECT_TRUE(send_all(now + 10 * TRANSPORT_T3_US).empty()) << c.what << ": no Abort";
        } else {
            EXPECT_NE(sender.state, TRANSPORT_SEND_IDLE) << c.what;
        }
    }
}

TEST_F(Sender, HoldsWhileTheReceiverRenewsItsHold)
{
    ASSERT_TRUE(start(PEER, 30));
    send_all(T0);
    std::int64_t now = T0 + 1000;
    for (int i = 0; i < 6; i++) { // three seconds of holds, each within T4 of the last
        EXPECT_TRUE(after_cts(0, 1, now).empty());
        EXPECT_EQ(transport_send_due_us(sender), now + TRANSPORT_T4_US);
        EXPECT_TRUE(send_all(now + TRANSPORT_TH_US).empty());
        now += TRANSPORT_TH_US;
    }
    expect_packets(after_cts(5, 1, now), 1, 5);
}

TEST_F(Sender, AHoldAfterAWindowHoldsToo)
{
    ASSERT_TRUE(start(PEER, 30));
    send_all(T0);
    expect_packets(after_cts(2, 1, T0 + 1000), 1, 2);
    EXPECT_TRUE(after_cts(0, 3, last_us + 1000).empty());
    expect_packets(after_cts(3, 3, last_us + TRANSPORT_T4_US - 1), 3, 5);
}

struct SendTimeoutCase {
    const char *what;
    int windows;          // CTS windows of 2 answered before the silence
    bool hold;            // the last thing heard is a CTS of 0
    std::int64_t wait_us; // how long the silence may last
};

void PrintTo(const SendTimeoutCase &c, std::ostream *os)
{
    *os << c.what;
}

class SenderTimeout : public Sender, public testing::WithParamInterface<SendTimeoutCase> {};

TEST_P(SenderTimeout, AbortsWithReason3WhenTheWaitRunsOut)
{
    const SendTimeoutCase c = GetParam();
    ASSERT_TRUE(start(PEER, 28)); // 4 packets
    send_all(T0);
    std::int64_t heard = T0;
    for (int w = 0; w < c.windows; w++) {
        after_cts(2, static_cast<std::uint8_t>(1 + 2 * w), heard + 1000);
        heard = last_us;
    }
    if (c.hold) {
        after_cts(0, 1, heard + 1000);
        heard = last_us;
    }
    EXPECT_EQ(transport_send_due_us(sender), heard + c.wait_us);
    EXPECT_TRUE(send_all(heard + c.wait_us - 1).empty());
    const auto frames = send_all(heard + c.wait_us);
    ASSERT_EQ(frames.size(), 1u);
    expect_abort(frames[0], US, PEER, TRANSPORT_ABORT_TIMEOUT);
    EXPECT_EQ(sender.state, TRANSPORT_SEND_IDLE);
    EXPECT_EQ(sender.outcome, TRANSPORT_SENT_ABORTED);
    EXPECT_EQ(sender.abort_reason, TRANSPORT_ABORT_TIMEOUT);
    EXPECT_TRUE(send_all(heard + 10 * c.wait_us).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SenderTimeout,
    testing::Values(SendTimeoutCase{"no_cts_after_rts", 0, false, TRANSPORT_T3_US},
                    SendTimeoutCase{"no_cts_after_a_window", 1, false, TRANSPORT_T3_US},
                    SendTimeoutCase{"no_eoma_after_the_last_packet", 2, false, TRANSPORT_T3_US},
                    SendTimeoutCase{"hold_not_renewed", 0, true, TRANSPORT_T4_US},
                    SendTimeoutCase{"hold_after_a_window_not_renewed", 1, true, TRANSPORT_T4_US}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Sender, BadCtsIsAnsweredWithAnAbort)
{
    const struct {
        const char *what;
        std::uint8_t count, first;
        std::uint8_t reason;
    } cases[] = {
        {"packet 0", 2, 0, TRANSPORT_ABORT_OTHER},
        {"beyond the message", 2, 16, TRANSPORT_ABORT_OTHER},
    };
    for (const auto &c : cases) {
        sender = transport_sender_init();
        ASSERT_TRUE(start(PEER, 100));
        send_all(T0);
        const auto frames = after_cts(c.count, c.first, T0 + 1000);
        ASSERT_EQ(frames.size(), 1u) << c.what;
        expect_abort(frames[0], US, PEER, c.reason);
        EXPECT_EQ(sender.outcome, TRANSPORT_SENT_ABORTED) << c.what;
    }
}

TEST_F(Sender, CtsWhileAWindowGoesOutIsAnsweredWithAbort4)
{
    ASSERT_TRUE(start(PEER, 100));
    send_all(T0);
    feed(cts(5, 1), T0 + 1000);
    can_frame f{};
    ASSERT_TRUE(transport_send_step(sender, US, T0 + 1000, f));
    transport_send_sent(sender, T0 + 1000); // packet 1 of 5
    feed(cts(5, 1), T0 + 1500);             // packet 2 is not yet due
    const auto frames = send_all(T0 + 1500);
    ASSERT_EQ(frames.size(), 1u);
    expect_abort(frames[0], US, PEER, TRANSPORT_ABORT_CTS_IN_DATA);
}

TEST_F(Sender, AbortFromTheReceiverEndsTheSession)
{
    ASSERT_TRUE(start(PEER, 100));
    send_all(T0);
    expect_packets(after_cts(3, 1, T0 + 1000), 1, 3);
    feed(cm(PEER, US, TP_CM_ABORT, TRANSPORT_ABORT_RESOURCES, 0xFF, 0xFF, 0xFF), last_us + 1000);
    EXPECT_EQ(sender.state, TRANSPORT_SEND_IDLE);
    EXPECT_EQ(sender.outcome, TRANSPORT_SENT_ABORTED);
    EXPECT_EQ(sender.abort_reason, TRANSPORT_ABORT_RESOURCES);
    EXPECT_TRUE(send_all(T0 + 10 * TRANSPORT_T3_US).empty()) << "no Abort of ours after theirs";
}

TEST_F(Sender, FramesForOtherSessionsChangeNothing)
{
    can_frame other_source = cts(15, 1);
    other_source.can_id = id_of(PGN_TP_CM, 0x22, US);
    can_frame other_destination = cts(15, 1);
    other_destination.can_id = id_of(PGN_TP_CM, PEER, 0x81);
    can_frame short_frame = cts(15, 1);
    short_frame.len = 7;
    can_frame on_dt = cts(15, 1);
    on_dt.can_id = id_of(PGN_TP_DT, PEER, US);
    const struct {
        const char *what;
        can_frame frame;
    } cases[] = {
        {"from another node", other_source},
        {"to another node", other_destination},
        {"for another PGN", cts(15, 1, PGN_COMMAND)},
        {"shorter than 8", short_frame},
        {"not TP.CM", on_dt},
        {"EOMA before the data", eoma(100)},
        {"RTS", announce(TP_CM_RTS, PEER, US, 100)},
        {"abort from another node",
         [] {
             can_frame f = cm(PEER, US, TP_CM_ABORT, 1, 0xFF, 0xFF, 0xFF);
             f.can_id = id_of(PGN_TP_CM, 0x22, US);
             return f;
         }()},
    };
    for (const auto &c : cases) {
        sender = transport_sender_init();
        ASSERT_TRUE(start(PEER, 100));
        send_all(T0);
        feed(c.frame, T0 + 1000);
        EXPECT_EQ(sender.state, TRANSPORT_SEND_WAIT_CTS) << c.what;
        EXPECT_TRUE(send_all(T0 + 1000).empty()) << c.what;
    }
}

TEST_F(Sender, CtsBeforeTheRtsWentOutIsIgnored)
{
    ASSERT_TRUE(start(PEER, 100));
    feed(cts(15, 1), T0);
    const auto frames = send_all(T0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data[0], TP_CM_RTS);
}

TEST_F(Sender, LeavingTheAddressCancelsWithoutAFrame)
{
    ASSERT_TRUE(start(PEER, 100));
    send_all(T0);
    feed(cts(15, 1), T0 + 1000);
    EXPECT_TRUE(send_all(T0 + 1000, 0x81).empty());
    EXPECT_EQ(sender.state, TRANSPORT_SEND_IDLE);
    EXPECT_EQ(sender.outcome, TRANSPORT_SENT_CANCELLED);
}

TEST_F(Sender, PduOnePgnIsNamedWithoutItsPs)
{
    const auto m = message(20);
    ASSERT_TRUE(transport_send_start(sender, US, PEER, 0xEF12, m.data(), 20, T0));
    const auto frames = send_all(T0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data[5], 0x00);
    EXPECT_EQ(frames[0].data[6], 0xEF);
    feed(cts(3, 1, 0xEF34), T0 + 1000); // any PS names the same PGN
    EXPECT_EQ(sender.state, TRANSPORT_SEND_DATA);
}

// --- Receiving --------------------------------------------------------------------------------

class Receiver : public testing::Test {
protected:
    // Feeds a frame; counts and keeps the messages it completes.
    bool feed(const can_frame &f, std::int64_t now_us, std::uint8_t own = US)
    {
        const bool done = transport_receive_on_frame(receiver, own, f, now_us, got);
        if (done)
            completed++;
        return done;
    }
    std::vector<can_frame> answers(std::int64_t now_us, std::uint8_t own = US)
    {
        std::vector<can_frame> out;
        can_frame f{};
        while (out.size() < 20 && transport_receive_step(receiver, own, now_us, f)) {
            out.push_back(f);
            transport_receive_sent(receiver, now_us);
        }
        return out;
    }
    // Packets first..last of `m` from `source` to `destination`, at `now_us`.
    void packets(std::uint8_t source, std::uint8_t destination, const std::vector<std::uint8_t> &m,
                 int first, int last, std::int64_t now_us)
    {
        for (int k = first; k <= last; k++)
            feed(dt(source, destination, k, m), now_us);
    }
    void expect_message(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination,
                        const std::vector<std::uint8_t> &m)
    {
        EXPECT_EQ(got.pgn, pgn);
        EXPECT_EQ(got.source, source);
        EXPECT_EQ(got.destination, destination);
        ASSERT_EQ(got.length, m.size());
        EXPECT_EQ(std::memcmp(got.data, m.data(), m.size()), 0);
    }
    void expect_one_abort(std::int64_t now_us, std::uint8_t to, std::uint8_t reason,
                          std::uint32_t pgn = PGN_SOFT)
    {
        const auto frames = answers(now_us);
        ASSERT_EQ(frames.size(), 1u);
        expect_abort(frames[0], US, to, reason, pgn);
    }

    TransportReceiver receiver = fresh_receiver();
    TransportMessage got{};
    int completed = 0;
};

class ReceiverLengths : public Receiver, public testing::WithParamInterface<int> {};

TEST_P(ReceiverLengths, BamIsReassembledWithoutAnswer)
{
    const int length = GetParam();
    const auto m = message(length);
    feed(announce(TP_CM_BAM, PEER, 255, length), T0);
    std::int64_t now = T0;
    for (int k = 1; k <= packets_of(length); k++) {
        EXPECT_EQ(completed, 0);
        now += TRANSPORT_BAM_INTERVAL_US;
        feed(dt(PEER, 255, k, m), now);
        EXPECT_TRUE(answers(now).empty()) << "a broadcast is never answered";
    }
    EXPECT_EQ(completed, 1);
    expect_message(PGN_SOFT, PEER, 255, m);
    EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US);
}

TEST_P(ReceiverLengths, RtsCtsIsReassembledAndAcknowledged)
{
    const int length = GetParam();
    const int total = packets_of(length);
    const auto m = message(length);
    feed(announce(TP_CM_RTS, PEER, US, length), T0);
    auto frames = answers(T0);
    ASSERT_EQ(frames.size(), 1u);
    expect_cm(frames[0], US, PEER, TP_CM_CTS, static_cast<std::uint8_t>(total), 1, 0xFF, 0xFF);

    packets(PEER, US, m, 1, total - 1, T0 + 1000);
    EXPECT_TRUE(answers(T0 + 1000).empty());
    EXPECT_EQ(completed, 0);
    EXPECT_TRUE(feed(dt(PEER, US, total, m), T0 + 2000));
    expect_message(PGN_SOFT, PEER, US, m);
    frames = answers(T0 + 2000);
    ASSERT_EQ(frames.size(), 1u);
    expect_cm(frames[0], US, PEER, TP_CM_EOMA, static_cast<std::uint8_t>(length & 0xFF),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(total), 0xFF);
    EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReceiverLengths, testing::Values(9, 14, 15, 100, 1785));

TEST_F(Receiver, CtsAsksForNoMoreThanTheSenderAllows)
{
    const auto m = message(33); // 5 packets
    feed(announce(TP_CM_RTS, PEER, US, 33, PGN_SOFT, 2), T0);
    const struct {
        std::uint8_t count, first;
    } windows[] = {{2, 1}, {2, 3}, {1, 5}};
    std::int64_t now = T0;
    for (const auto &w : windows) {
        const auto frames = answers(now);
        ASSERT_EQ(frames.size(), 1u);
        expect_cm(frames[0], US, PEER, TP_CM_CTS, w.count, w.first, 0xFF, 0xFF);
        now += 1000;
        packets(PEER, US, m, w.first, w.first + w.count - 1, now);
    }
    EXPECT_EQ(completed, 1);
    expect_message(PGN_SOFT, PEER, US, m);
    const auto frames = answers(now);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data[0], TP_CM_EOMA);
}

TEST_F(Receiver, ALimitOfZeroIsReadAsNone)
{
    feed(announce(TP_CM_RTS, PEER, US, 33, PGN_SOFT, 0), T0);
    const auto frames = answers(T0);
    ASSERT_EQ(frames.size(), 1u);
    expect_cm(frames[0], US, PEER, TP_CM_CTS, 5, 1, 0xFF, 0xFF);
}

struct RxTimeoutCase {
    const char *what;
    bool bam;
    int packets_before; // received before the silence
    std::int64_t wait_us;
};

void PrintTo(const RxTimeoutCase &c, std::ostream *os)
{
    *os << c.what;
}

class ReceiverTimeout : public Receiver, public testing::WithParamInterface<RxTimeoutCase> {};

TEST_P(ReceiverTimeout, EndsTheSessionWhenTheWaitRunsOut)
{
    const RxTimeoutCase c = GetParam();
    const auto m = message(30); // 5 packets
    const std::uint8_t to = c.bam ? 255 : US;
    feed(announce(c.bam ? TP_CM_BAM : TP_CM_RTS, PEER, to, 30), T0);
    answers(T0); // our CTS
    packets(PEER, to, m, 1, c.packets_before, T0 + 1000);
    const std::int64_t heard = c.packets_before > 0 ? T0 + 1000 : T0;
    EXPECT_EQ(transport_receive_due_us(receiver), heard + c.wait_us);
    EXPECT_TRUE(answers(heard + c.wait_us - 1).empty());
    const auto frames = answers(heard + c.wait_us);
    if (c.bam) {
        EXPECT_TRUE(frames.empty()) << "a broadcast is never answered";
    } else {
        ASSERT_EQ(frames.size(), 1u);
        expect_abort(frames[0], US, PEER, TRANSPORT_ABORT_TIMEOUT);
    }
    EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US);
    packets(PEER, to, m, c.packets_before + 1, 5, heard + c.wait_us + 1000);
    EXPECT_EQ(completed, 0) << "the rest of a dropped message makes no message";
    EXPECT_TRUE(answers(heard + c.wait_us + 1000).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ReceiverTimeout,
    testing::Values(RxTimeoutCase{"bam_no_first_packet", true, 0, TRANSPORT_T1_US},
                    RxTimeoutCase{"bam_between_packets", true, 2, TRANSPORT_T1_US},
                    RxTimeoutCase{"rts_no_packet_after_cts", false, 0, TRANSPORT_T2_US},
                    RxTimeoutCase{"rts_between_packets", false, 2, TRANSPORT_T1_US}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Receiver, BamPacketsMayComeUpToT1Apart)
{
    const auto m = message(30);
    feed(announce(TP_CM_BAM, PEER, 255, 30), T0);
    std::int64_t now = T0;
    for (int k = 1; k <= 5; k++) {
        now += TRANSPORT_T1_US - 1;
        answers(now);
        feed(dt(PEER, 255, k, m), now);
    }
    EXPECT_EQ(completed, 1);
}

TEST_F(Receiver, RepeatedPacketsAreIgnored)
{
    const auto m = message(30);
    const auto other = message(30, 100);
    for (const bool bam : {true, false}) {
        receiver = fresh_receiver();
        completed = 0;
        const std::uint8_t to = bam ? 255 : US;
        feed(announce(bam ? TP_CM_BAM : TP_CM_RTS, PEER, to, 30), T0);
        answers(T0);
        packets(PEER, to, m, 1, 3, T0 + 1000);
        feed(dt(PEER, to, 2, other), T0 + 1000); // the same packet, other bytes
        feed(dt(PEER, to, 1, other), T0 + 1000);
        EXPECT_TRUE(answers(T0 + 1000).empty()) << (bam ? "BAM" : "RTS");
        packets(PEER, to, m, 4, 5, T0 + 2000);
        EXPECT_EQ(completed, 1) << (bam ? "BAM" : "RTS");
        expect_message(PGN_SOFT, PEER, to, m);
    }
}

struct BadPacketCase {
    const char *what;
    int sequence; // after packets 1 and 2
    std::uint8_t len;
    std::uint8_t reason; // the Abort of an RTS/CTS; a BAM is dropped
};

void PrintTo(const BadPacketCase &c, std::ostream *os)
{
    *os << c.what;
}

class ReceiverBadPacket : public Receiver, public testing::WithParamInterface<BadPacketCase> {};

TEST_P(ReceiverBadPacket, EndsTheMessage)
{
    const BadPacketCase c = GetParam();
    const auto m = message(30);
    for (const bool bam : {true, false}) {
        receiver = fresh_receiver();
        completed = 0;
        const std::uint8_t to = bam ? 255 : US;
        feed(announce(bam ? TP_CM_BAM : TP_CM_RTS, PEER, to, 30), T0);
        answers(T0);
        packets(PEER, to, m, 1, 2, T0 + 1000);
        can_frame bad = dt(PEER, to, c.sequence, m);
        bad.len = c.len;
        feed(bad, T0 + 2000);
        const auto frames = answers(T0 + 2000);
        if (bam) {
            EXPECT_TRUE(frames.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u) << c.what;
            expect_abort(frames[0], US, PEER, c.reason);
        }
        packets(PEER, to, m, 3, 5, T0 + 3000);
        EXPECT_EQ(completed, 0) << c.what << (bam ? " BAM" : " RTS");
        EXPECT_TRUE(answers(T0 + 3000).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, ReceiverBadPacket,
    testing::Values(BadPacketCase{"one_skipped", 4, 8, TRANSPORT_ABORT_BAD_SEQUENCE},
                    BadPacketCase{"beyond_the_message", 6, 8, TRANSPORT_ABORT_BAD_SEQUENCE},
                    BadPacketCase{"sequence_zero", 0, 8, TRANSPORT_ABORT_BAD_SEQUENCE},
                    BadPacketCase{"short_packet", 3, 7, TRANSPORT_ABORT_UNEXPECTED_DATA}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Receiver, PacketBeyondOurCtsWindowIsUnexpected)
{
    const auto m = message(30);
    feed(announce(TP_CM_RTS, PEER, US, 30, PGN_SOFT, 2), T0);
    answers(T0);
    packets(PEER, US, m, 1, 2, T0 + 1000); // our next CTS is due, not yet out
    feed(dt(PEER, US, 3, m), T0 + 1000);
    expect_one_abort(T0 + 1000, PEER, TRANSPORT_ABORT_UNEXPECTED_DATA);
}

TEST_F(Receiver, PacketBeforeOurCtsIsUnexpected)
{
    const auto m = message(30);
    feed(announce(TP_CM_RTS, PEER, US, 30), T0);
    feed(dt(PEER, US, 1, m), T0);
    expect_one_abort(T0, PEER, TRANSPORT_ABORT_UNEXPECTED_DATA);
}

TEST_F(Receiver, RtsOfABadSizeIsRefused)
{
    const struct {
        const char *what;
        int length;
        int packets;
        std::uint8_t reason;
        std::uint32_t pgn = PGN_SOFT;
    } cases[] = {
        {"8 bytes", 8, 2, TRANSPORT_ABORT_OTHER},
        {"0 bytes", 0, 0, TRANSPORT_ABORT_OTHER},
        {"1786 bytes", 1786, 255, TRANSPORT_ABORT_TOO_LONG},
        {"65535 bytes", 65535, 255, TRANSPORT_ABORT_TOO_LONG},
        {"too few packets", 30, 4, TRANSPORT_ABORT_OTHER},
        {"too many packets", 30, 6, TRANSPORT_ABORT_OTHER},
        // Not taken here: refused at once, not left to run into the sender's T3.
        {"a PGN not taken", 30, 5, TRANSPORT_ABORT_OTHER, PGN_UNUSED},
        {"a PDU1 PGN not taken", 30, 5, TRANSPORT_ABORT_OTHER, 0xEF00},
    };
    for (const auto &c : cases) {
        receiver = fresh_receiver();
        const can_frame rts = cm(PEER, US, TP_CM_RTS, static_cast<std::uint8_t>(c.length & 0xFF),
                                 static_cast<std::uint8_t>(c.length >> 8),
                                 static_cast<std::uint8_t>(c.packets), 0xFF, c.pgn);
        feed(rts, T0);
        const auto frames = answers(T0);
        ASSERT_EQ(frames.size(), 1u) << c.what;
        expect_abort(frames[0], US, PEER, c.reason, c.pgn);
        EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US) << c.what;
        // The same as a BAM: nothing, and no session.
        receiver = fresh_receiver();
        can_frame bam = rts;
        bam.can_id = id_of(PGN_TP_CM, PEER, 255);
        bam.data[0] = TP_CM_BAM;
        feed(bam, T0);
        EXPECT_TRUE(answers(T0).empty()) << c.what;
        EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US) << c.what;
    }
}

TEST_F(Receiver, FramesThatAreNotOursChangeNothing)
{
    can_frame short_rts = announce(TP_CM_RTS, PEER, US, 30);
    short_rts.len = 7;
    can_frame other_pgn = announce(TP_CM_RTS, PEER, US, 30);
    other_pgn.can_id = id_of(0xEA00, PEER, US);
    const struct {
        const char *what;
        can_frame frame;
    } cases[] = {
        {"RTS to another node", announce(TP_CM_RTS, PEER, 0x81, 30)},
        {"RTS to all", announce(TP_CM_RTS, PEER, 255, 30)},
        {"BAM to us", announce(TP_CM_BAM, PEER, US, 30)},
        {"RTS from the null address", announce(TP_CM_RTS, 254, US, 30)},
        {"BAM from the null address", announce(TP_CM_BAM, 254, 255, 30)},
        {"RTS from our own address", announce(TP_CM_RTS, US, US, 30)},
        {"BAM from our own address", announce(TP_CM_BAM, US, 255, 30)},
        {"TP.CM shorter than 8 bytes", short_rts},
        {"not a TP PGN", other_pgn},
        {"CTS to us", cts(3, 1)},
        {"EOMA to us", eoma(30)},
        {"abort without a session", cm(PEER, US, TP_CM_ABORT, 1, 0xFF, 0xFF, 0xFF)},
        {"unknown control byte", cm(PEER, US, 0x42, 1, 2, 3, 4)},
        {"packet without a session", dt(PEER, US, 1, message(30))},
        {"broadcast packet without a session", dt(PEER, 255, 1, message(30))},
        {"BAM for a PGN not taken", announce(TP_CM_BAM, PEER, 255, 30, PGN_UNUSED)},
        {"BAM for a PDU1 PGN not taken", announce(TP_CM_BAM, PEER, 255, 30, 0xEF00)},
    };
    for (const auto &c : cases) {
        receiver = fresh_receiver();
        EXPECT_FALSE(feed(c.frame, T0)) << c.what;
        EXPECT_TRUE(answers(T0).empty()) << c.what;
        EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US) << c.what;
    }
}

TEST_F(Receiver, NoConnectionAtTheNullAddress)
{
    feed(announce(TP_CM_RTS, PEER, 254, 30), T0, 254);
    EXPECT_TRUE(answers(T0, 254).empty());
    EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US);
}

TEST_F(Receiver, BroadcastIsReceivedAtTheNullAddress)
{
    const auto m = message(10);
    feed(announce(TP_CM_BAM, PEER, 255, 10), T0, 254);
    feed(dt(PEER, 255, 1, m), T0, 254);
    feed(dt(PEER, 255, 2, m), T0, 254);
    EXPECT_EQ(completed, 1);
    expect_message(PGN_SOFT, PEER, 255, m);
}

TEST_F(Receiver, NewBamFromTheSameSenderReplacesTheOld)
{
    const auto first = message(30);
    const auto second = message(20, 50);
    feed(announce(TP_CM_BAM, PEER, 255, 30), T0);
    packets(PEER, 255, first, 1, 3, T0 + 1000);
    feed(announce(TP_CM_BAM, PEER, 255, 20, PGN_COMMAND), T0 + 2000);
    packets(PEER, 255, second, 1, 3, T0 + 3000);
    EXPECT_EQ(completed, 1);
    expect_message(PGN_COMMAND, PEER, 255, second);
}

TEST_F(Receiver, NewRtsForTheSamePgnStartsOverWithoutAnAbort)
{
    const auto first = message(30);
    const auto second = message(40, 9);
    feed(announce(TP_CM_RTS, PEER, US, 30), T0);
    answers(T0);
    packets(PEER, US, first, 1, 3, T0 + 1000);
    feed(announce(TP_CM_RTS, PEER, US, 40), T0 + 2000);
    const auto frames = answers(T0 + 2000);
    ASSERT_EQ(frames.size(), 1u) << "a CTS for the new one, no Abort for the old";
    expect_cm(frames[0], US, PEER, TP_CM_CTS, 6, 1, 0xFF, 0xFF);
    packets(PEER, US, second, 1, 6, T0 + 3000);
    EXPECT_EQ(completed, 1);
    expect_message(PGN_SOFT, PEER, US, second);
}

TEST_F(Receiver, NewRtsForAnotherPgnIsRefusedAndTheOldGoesOn)
{
    const auto m = message(30);
    feed(announce(TP_CM_RTS, PEER, US, 30), T0);
    answers(T0);
    packets(PEER, US, m, 1, 2, T0 + 1000);
    feed(announce(TP_CM_RTS, PEER, US, 40, PGN_COMMAND), T0 + 2000);
    expect_one_abort(T0 + 2000, PEER, TRANSPORT_ABORT_BUSY, PGN_COMMAND);
    packets(PEER, US, m, 3, 5, T0 + 3000);
    EXPECT_EQ(completed, 1);
    expect_message(PGN_SOFT, PEER, US, m);
}

TEST_F(Receiver, AbortFromTheSenderEndsItsSessionSilently)
{
    const auto m = message(30);
    feed(announce(TP_CM_RTS, PEER, US, 30), T0);
    answers(T0);
    packets(PEER, US, m, 1, 2, T0 + 1000);
    feed(cm(PEER, US, TP_CM_ABORT, 250, 0xFF, 0xFF, 0xFF, PGN_COMMAND), T0 + 1500);
    EXPECT_NE(transport_receive_due_us(receiver), TRANSPORT_NEVER_US) << "another PGN's abort";
    feed(cm(PEER, US, TP_CM_ABORT, 250, 0xFF, 0xFF, 0xFF), T0 + 2000);
    EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US);
    packets(PEER, US, m, 3, 5, T0 + 3000);
    EXPECT_EQ(completed, 0);
    EXPECT_TRUE(answers(T0 + 3000).empty());
}

TEST_F(Receiver, FourSendersAtOnce)
{
    const std::uint8_t senders[TRANSPORT_RX_SESSIONS] = {0x10, 0x11, 0x12, 0x13};
    std::vector<std::uint8_t> bodies[TRANSPORT_RX_SESSIONS];
    for (int i = 0; i < TRANSPORT_RX_SESSIONS; i++) {
        bodies[i] = message(50 + i, i * 3);
        const bool bam = i % 2 == 0;
        feed(announce(bam ? TP_CM_BAM : TP_CM_RTS, senders[i], bam ? 255 : US, 50 + i), T0);
    }
    const auto ctss = answers(T0);
    ASSERT_EQ(ctss.size(), 2u);
    EXPECT_EQ(ctss[0].can_id, id_of(PGN_TP_CM, US, 0x11));
    EXPECT_EQ(ctss[1].can_id, id_of(PGN_TP_CM, US, 0x13));
    int done = 0;
    for (int k = 1; k <= 8; k++) { // interleaved packet by packet
        for (int i = 0; i < TRANSPORT_RX_SESSIONS; i++) {
            const bool bam = i % 2 == 0;
            if (feed(dt(senders[i], bam ? 255 : US, k, bodies[i]), T0 + 1000 * k)) {
                expect_message(PGN_SOFT, senders[i], bam ? 255 : US, bodies[i]);
                done++;
            }
        }
    }
    EXPECT_EQ(done, TRANSPORT_RX_SESSIONS);
}

// Other ECUs' BAMs for PGNs the node does not act on, all under way at once, take nothing: a
// Commanded Address by BAM and one by RTS/CTS, both at once, still have sessions to go to.
TEST_F(Receiver, ForeignBamsLeaveEverySessionFree)
{
    const auto foreign = message(60, 5);
    for (int i = 0; i < 2 * TRANSPORT_RX_SESSIONS; i++) {
        const auto source = static_cast<std::uint8_t>(0x40 + i);
        feed(announce(TP_CM_BAM, source, 255, 60, PGN_UNUSED), T0);
        packets(source, 255, foreign, 1, 2, T0 + 1000);
    }
    EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US) << "no state for them";
    const auto by_bam = message(9, 1);
    const auto by_rts = message(9, 2);
    feed(announce(TP_CM_BAM, 0x30, 255, 9, PGN_COMMAND), T0 + 2000);
    feed(announce(TP_CM_RTS, PEER, US, 9, PGN_COMMAND), T0 + 2000);
    const auto frames = answers(T0 + 2000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data[0], TP_CM_CTS);
    std::vector<TransportMessage> done;
    for (int k = 1; k <= 2; k++) {
        for (int i = 0; i < 2 * TRANSPORT_RX_SESSIONS; i++)
            feed(dt(static_cast<std::uint8_t>(0x40 + i), 255, 2 + k, foreign), T0 + 3000 * k);
        if (feed(dt(0x30, 255, k, by_bam), T0 + 3000 * k))
            done.push_back(got);
        if (feed(dt(PEER, US, k, by_rts), T0 + 3000 * k))
            done.push_back(got);
    }
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].source, 0x30);
    EXPECT_EQ(std::memcmp(done[0].data, by_bam.data(), 9), 0);
    EXPECT_EQ(done[1].source, PEER);
    EXPECT_EQ(std::memcmp(done[1].data, by_rts.data(), 9), 0);
    EXPECT_EQ(completed, 2) << "none of the foreign messages";
}

// The pass steps the receiver only when it is not idle: idle must mean that a step has nothing
// to give, and every session under way or frame owed must make it busy until it ends.
TEST_F(Receiver, IdleExactlyWhileNothingIsUnderWayOrOwed)
{
    const auto expect_idle = [&](bool idle, const char *when) {
        EXPECT_EQ(transport_receiver_idle(receiver), idle) << when;
        if (idle) {
            EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US) << when;
        }
    };
    expect_idle(true, "as built");
    const auto m = message(9);
    feed(announce(TP_CM_BAM, 0x40, 255, 9, PGN_UNUSED), T0);
    expect_idle(true, "after a BAM not taken");
    feed(announce(TP_CM_BAM, PEER, 255, 9), T0);
    expect_idle(false, "while a BAM comes in");
    packets(PEER, 255, m, 1, 2, T0 + 1000);
    EXPECT_EQ(completed, 1);
    expect_idle(true, "once the BAM is whole");
    feed(announce(TP_CM_BAM, PEER, 255, 9), T0 + 2000);
    expect_idle(false, "while a BAM comes in");
    EXPECT_TRUE(answers(T0 + 2000 + TRANSPORT_T1_US + 1).empty());
    expect_idle(true, "once a BAM timed out");

    feed(announce(TP_CM_RTS, PEER, US, 9), T0 + 3000);
    expect_idle(false, "with our CTS due");
    ASSERT_EQ(answers(T0 + 3000).size(), 1u);
    expect_idle(false, "while the packets come");
    packets(PEER, US, m, 1, 2, T0 + 4000);
    expect_idle(false, "with our EOMA due");
    ASSERT_EQ(answers(T0 + 4000).size(), 1u);
    expect_idle(true, "once the EOMA went out");

    feed(announce(TP_CM_RTS, PEER, US, 9, PGN_UNUSED), T0 + 5000);
    expect_idle(false, "with the refusal's Abort due");
    expect_one_abort(T0 + 5000, PEER, TRANSPORT_ABORT_OTHER, PGN_UNUSED);
    expect_idle(true, "once the Abort went out");
    can_frame f{};
    EXPECT_FALSE(transport_receive_step(receiver, US, T0 + 10000000, f)) << "idle: nothing to give";
}

// A sender gives up its BAM before it starts the next: when the next is for a PGN not taken,
// its packets must not be read as the rest of the first.
TEST_F(Receiver, ABamNotTakenEndsTheOneUnderWayFromItsSender)
{
    const auto first = message(30);
    const auto second = message(30, 50);
    feed(announce(TP_CM_BAM, PEER, 255, 30), T0);
    packets(PEER, 255, first, 1, 2, T0 + 1000);
    feed(announce(TP_CM_BAM, PEER, 255, 30, PGN_UNUSED), T0 + 2000);
    EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US);
    packets(PEER, 255, second, 1, 5, T0 + 3000);
    EXPECT_EQ(completed, 0);
}

TEST_F(Receiver, AFifthSessionIsRefused)
{
    const struct {
        const char *what;
        int bams; // of the four sessions under way
        std::uint8_t reason;
    } cases[] = {
        {"four connections", 0, TRANSPORT_ABORT_BUSY},
        {"three connections and a BAM", 1, TRANSPORT_ABORT_BUSY},
        {"four BAMs", 4, TRANSPORT_ABORT_BUSY},
    };
    for (const auto &c : cases) {
        receiver = fresh_receiver();
        for (int i = 0; i < TRANSPORT_RX_SESSIONS; i++) {
            const bool bam = i < c.bams;
            feed(announce(bam ? TP_CM_BAM : TP_CM_RTS, static_cast<std::uint8_t>(0x10 + i),
                          bam ? 255 : US, 30),
                 T0);
        }
        answers(T0);
        feed(announce(TP_CM_RTS, PEER, US, 30), T0 + 1000);
        const auto frames = answers(T0 + 1000);
        ASSERT_EQ(frames.size(), 1u) << c.what;
        expect_abort(frames[0], US, PEER, c.reason);
        // A fifth BAM is just not received.
        feed(announce(TP_CM_BAM, 0x30, 255, 30), T0 + 1000);
        const auto m = message(30);
        packets(0x30, 255, m, 1, 5, T0 + 1000);
        EXPECT_EQ(completed, 0) << c.what;
        EXPECT_TRUE(answers(T0 + 1000).empty()) << c.what;
    }
}

TEST_F(Receiver, ASessionFreedTakesTheNextSender)
{
    for (int i = 0; i < TRANSPORT_RX_SESSIONS; i++)
        feed(announce(TP_CM_RTS, static_cast<std::uint8_t>(0x10 + i), US, 30), T0);
    answers(T0);
    feed(cm(0x10, US, TP_CM_ABORT, 250, 0xFF, 0xFF, 0xFF), T0 + 1000);
    feed(announce(TP_CM_RTS, PEER, US, 30), T0 + 1000);
    const auto frames = answers(T0 + 1000);
    ASSERT_EQ(frames.size(), 1u);
    expect_cm(frames[0], US, PEER, TP_CM_CTS, 5, 1, 0xFF, 0xFF);
}

TEST_F(Receiver, RefusalsBeyondTheQueueAreNotSent)
{
    for (int i = 0; i < TRANSPORT_RX_REFUSALS + 2; i++)
        feed(cm(static_cast<std::uint8_t>(0x10 + i), US, TP_CM_RTS, 8, 0, 2, 0xFF), T0);
    const auto frames = answers(T0);
    ASSERT_EQ(static_cast<int>(frames.size()), TRANSPORT_RX_REFUSALS);
    for (int i = 0; i < TRANSPORT_RX_REFUSALS; i++)
        expect_abort(frames[static_cast<std::size_t>(i)], US, static_cast<std::uint8_t>(0x10 + i),
                     TRANSPORT_ABORT_OTHER);
}

TEST_F(Receiver, AMoveForgetsWhatWasMeantForTheOldAddress)
{
    const auto m = message(30);
    feed(announce(TP_CM_RTS, PEER, US, 30), T0);      // a session
    feed(cm(0x22, US, TP_CM_RTS, 8, 0, 2, 0xFF), T0); // a refusal
    feed(announce(TP_CM_BAM, 0x23, 255, 30), T0);     // a broadcast
    EXPECT_TRUE(answers(T0, 0x81).empty()) << "nothing from an address we left";
    packets(PEER, 0x81, m, 1, 5, T0 + 1000);
    feed(dt(PEER, US, 1, m), T0 + 1000, 0x81);
    EXPECT_EQ(completed, 0);
    packets(0x23, 255, m, 1, 5, T0 + 1000);
    EXPECT_EQ(completed, 1) << "the broadcast goes on";
}

TEST_F(Receiver, AnswerNotSentIsOfferedAgain)
{
    feed(announce(TP_CM_RTS, PEER, US, 30), T0);
    can_frame first{};
    can_frame again{};
    ASSERT_TRUE(transport_receive_step(receiver, US, T0, first));
    ASSERT_TRUE(transport_receive_step(receiver, US, T0 + 5000, again));
    EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
    transport_receive_sent(receiver, T0 + 5000);
    EXPECT_EQ(transport_receive_due_us(receiver), T0 + 5000 + TRANSPORT_T2_US)
        << "T2 runs from when our CTS went out";
}

// --- Our sender to our receiver ---------------------------------------------------------------

class Loopback : public testing::TestWithParam<int> {};

TEST_P(Loopback, BothWaysAround)
{
    const int length = GetParam();
    const auto m = message(length, length);
    for (const std::uint8_t destination : {std::uint8_t{255}, PEER}) {
        TransportSender sender = transport_sender_init();
        TransportReceiver receiver = fresh_receiver();
        TransportMessage got{};
        int completed = 0;
        ASSERT_TRUE(transport_send_start(sender, US, destination, PGN_SOFT, m.data(),
                                         static_cast<std::uint16_t>(length), T0));
        std::int64_t now = T0;
        for (int pass = 0; pass < 2000 && sender.state != TRANSPORT_SEND_IDLE; pass++) {
            can_frame f{};
            while (transport_send_step(sender, US, now, f)) {
                transport_send_sent(sender, now);
                if (transport_receive_on_frame(receiver, PEER, f, now, got))
                    completed++;
            }
            while (transport_receive_step(receiver, PEER, now, f)) {
                transport_receive_sent(receiver, now);
                transport_send_on_frame(sender, US, f, now);
            }
            now = std::min(transport_send_due_us(sender), transport_receive_due_us(receiver));
        }
        EXPECT_EQ(sender.outcome, TRANSPORT_SENT_DONE) << int(destination);
        ASSERT_EQ(completed, 1) << int(destination);
        EXPECT_EQ(got.source, US);
        EXPECT_EQ(got.destination, destination);
        ASSERT_EQ(got.length, length);
        EXPECT_EQ(std::memcmp(got.data, m.data(), m.size()), 0);
        EXPECT_EQ(transport_receive_due_us(receiver), TRANSPORT_NEVER_US);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Loopback, testing::Values(9, 17, 64, 1785));

} // namespace
