#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <systemd/sd-id128.h>

#include "j1939/diagnostics.h"
#include "j1939/identification.h"
#include "j1939/messages.h"
#include "j1939/network_management.h"
#include "j1939/transport.h"
#include "lights/light_rules.h"
#include "node/claim.h"
#include "node/node.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "node/service.h"
#include "node/transmit.h"
#include "tests/unit/frame_pair.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/sysfs_tree.h"
#include "tests/unit/test_node.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t TOOL = 0x21; // the service tool's address
// Extended-frame flag, priority 6, PGN 0xFECA and source 127.
constexpr canid_t DM1_FROM_127 = 0x98FECA7Fu;
// Two lamp bytes, then a DTC of four zero bytes for none, then FF up to the eight bytes of a
// frame.
const Bytes NO_DTC = {0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};
// The first byte of the DTC counts the LEDs from zero, so 01 is LED 2. The 1 in byte 5 is the
// occurrence count, and byte 0 is 0x04 while a DTC is active.
const Bytes LED2_ACTIVE = {0x04, 0xFF, 0x01, 0xF0, 0xFF, 1, 0xFF, 0xFF};

// Takes at most 8 bytes, the payload of a classic CAN frame; callers keep to that.
can_frame frame_of(canid_t id, const Bytes &data)
{
    can_frame f{};
    f.can_id = CAN_EFF_FLAG | id; // J1939 frames are extended
    f.len = static_cast<std::uint8_t>(data.size());
    std::memcpy(f.data, data.data(), data.size());
    return f;
}

// Cut at the frame's own length, so a frame that is too short does not compare equal to an
// expected eight bytes.
Bytes data_of(const can_frame &f)
{
    return Bytes(f.data, f.data + f.len);
}

// Byte n counted from the least significant: byte(0xFDC5, 0) is 0xC5 and byte(0xFDC5, 1) is 0xFD.
std::uint8_t byte(std::uint32_t value, int n)
{
    return static_cast<std::uint8_t>(value >> (8 * n));
}

can_frame request_from(std::uint8_t requester, std::uint8_t destination, std::uint32_t pgn)
{
    return frame_of(0x18EA0000u | canid_t{destination} << 8 | requester,
                    {byte(pgn, 0), byte(pgn, 1), byte(pgn, 2)});
}

can_frame request_of(std::uint8_t destination, std::uint32_t pgn)
{
    return request_from(TOOL, destination, pgn);
}

// The 9 bytes of a Commanded Address: the NAME, then the address.
Bytes commanded_address(std::uint64_t name, std::uint8_t address)
{
    Bytes message(9);
    name_to_data(name, message.data());
    message[8] = address;
    return message;
}

// Packet 1 or 2 of those 9 bytes, with identifier `dt`.
can_frame command_packet(canid_t dt, const Bytes &message, int packet)
{
    // Byte 0 is the sequence number and seven message bytes follow, so the nine bytes split into 7
    // + 2, with FF filling up the second packet.
    if (packet == 1)
        return frame_of(dt, {1, message[0], message[1], message[2], message[3], message[4],
                             message[5], message[6]});
    return frame_of(dt, {2, message[7], message[8], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

// A running node at 127 on its own PWM files, at 1 s; every frame it writes is collected.
class Service : public NodeCase {
protected:
    Service() : NodeCase({.start_us = 1000000, .leds = true, .running = true}) {}
    void pass_at(std::int64_t t_us)
    {
        scripted_clock_set(t_us);
        testing::internal::CaptureStdout(); // the status line
        EXPECT_GO_ON(node_periodic_outputs(node, t_us));
        testing::internal::GetCapturedStdout();
    }
    void receive_at(std::int64_t t_us, const can_frame &f)
    {
        scripted_clock_set(t_us);
        EXPECT_GO_ON(dispatch_frame(node, f, 0));
    }
    // What the node wrote since the last call, Lighting Data left out.
    std::vector<can_frame> sent()
    {
        std::vector<can_frame> out;
        while (const auto f = bus.next())
            if ((f->can_id & 0x03FFFF00u) != 0x00FE4000u)
                out.push_back(*f);
        return out;
    }
    // Channel 2's duty file swapped for one that refuses every write, and back.
    void break_led2()
    {
        refusing_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        duty_fd = node.lamps.pwm_channels.channel[1].duty_fd;
        node.lamps.pwm_channels.channel[1].duty_fd = refusing_fd;
        // A duty to write: the lamps go on.
        lights_on_ccvs(node.lamps.light_state, 1, 0);
    }
    void mend_led2()
    {
        node.lamps.pwm_channels.channel[1].duty_fd = duty_fd;
        close(refusing_fd);
    }
    // Passes every 10 ms from `from_us` until the sender is idle; the TP.DT payloads it sent in
    // order, and the time of the last pass.
    std::int64_t run_sender(std::int64_t from_us, Bytes &payload, std::vector<can_frame> &other)
    {
        std::int64_t t = from_us;
        for (int n = 0; n < 1000 && !answer_senders_idle(node.service.transport_senders); n++) {
            pass_at(t += 10000);
            for (const can_frame &f : sent()) {
                if ((f.can_id & 0x00FF0000u) == 0x00EB0000u)
                    payload.insert(payload.end(), f.data + 1, f.data + 8);
                else
                    other.push_back(f);
            }
        }
        return t;
    }

    int refusing_fd = -1;
    int duty_fd = -1;
};

TEST_F(Service, Dm1OnceASecondWithNoDtc)
{
    pass_at(1000000);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u) << "the first running pass sends DM1";
    EXPECT_EQ(out[0].can_id, DM1_FROM_127);
    EXPECT_EQ(data_of(out[0]), NO_DTC);
    // 1999999 is one microsecond short of a second after the first DM1.
    for (const std::int64_t t : {1500000, 1999999}) {
        pass_at(t);
        EXPECT_TRUE(sent().empty()) << "at " << t;
    }
    // The wake-up may be earlier, for Lighting Data for instance, but not later than the DM1 that
    // is due.
    EXPECT_LE(node_next_wake_us(node, 1999999), 2000000);
    pass_at(2000000);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(data_of(out[0]), NO_DTC);
}

TEST_F(Service, AChangeGoesOutAtOnceButAtMostOnceASecond)
{
    pass_at(1000000);
    sent();
    break_led2();
    // Only 100 ms after the regular DM1: a first change does not wait for the second to end.
    pass_at(1100000);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u) << "a LED that cannot be written is a DTC at once";
    EXPECT_EQ(data_of(out[0]), LED2_ACTIVE);

    mend_led2();
    pass_at(1200000);
    // The second runs from the DM1 of 1100000. Had it still run from 1000000, a DM1 would have
    // gone out by 2099999.
    pass_at(2099999);
    EXPECT_TRUE(sent().empty()) << "no second change within the second";
    pass_at(2100000);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(data_of(out[0]), NO_DTC) << "the LED is written again";
}

// A LED whose pin-mux `state` did not open is not driven: its DTC is active from the first DM1.
TEST_F(Service, ALedWithoutItsPinMuxIsADtcFromTheFirstDm1)
{
    pwm_close_all(node.lamps.pwm_channels);
    std::filesystem::remove(tree->path(2, "state"));
    pwm_open_all_under(node.lamps.pwm_channels, tree->root.c_str());
    pass_at(1000000);
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, DM1_FROM_127);
    EXPECT_EQ(data_of(out[0]), LED2_ACTIVE);
    EXPECT_EQ(tree->read(2, "duty_cycle"), "") << "and no duty was written to it";
}

TEST_F(Service, FourDtcsGoAsBroadcastAnnounce)
{
    pwm_close_all(node.lamps.pwm_channels); // no LED can be driven
    pass_at(1000000);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, 0x9CECFF7Fu) << "TP.CM to all, priority 7";
    EXPECT_EQ(data_of(out[0]), (Bytes{TP_CM_BAM, 18, 0, 3, 0xFF, 0xCA, 0xFE, 0x00}));
    Bytes payload;
    std::vector<can_frame> other;
    run_sender(1000000, payload, other);
    ASSERT_EQ(payload.size(), 21u);
    payload.resize(18);
    EXPECT_EQ(payload, (Bytes{0x04, 0xFF, 0x00, 0xF0, 0xFF, 1, 0x01, 0xF0, 0xFF, 1, 0x02, 0xF0,
                              0xFF, 1, 0x03, 0xF0, 0xFF, 1}));
    EXPECT_TRUE(other.empty());
}

// The connection frames of a requester `from` to the node at 127, for PGN `pgn`.
can_frame tool_cm(std::uint8_t from, const Bytes &data)
{
    return frame_of(0x1CEC7F00u | from, data);
}

Bytes cts_of(std::uint8_t count, std::uint8_t first, std::uint32_t pgn)
{
    return {TP_CM_CTS, count, first, 0xFF, 0xFF, byte(pgn, 0), byte(pgn, 1), byte(pgn, 2)};
}

bool is_cm(const can_frame &f, std::uint8_t control)
{
    return (f.can_id & 0x00FF0000u) == 0x00EC0000u && f.data[0] == control;
}

std::uint32_t cm_pgn_of(const can_frame &f)
{
    return f.data[5] | std::uint32_t{f.data[6]} << 8 | std::uint32_t{f.data[7]} << 16;
}

TEST_F(Service, ABroadcastAndConnectionsToTwoRequestersRunSideBySide)
{
    pass_at(1000000);
    sent(); // the first DM1
    receive_at(1000100, request_of(255, PGN_SOFTWARE_IDENTIFICATION));
    receive_at(1000200, request_from(0x21, 127, PGN_ECU_IDENTIFICATION));
    receive_at(1000300, request_from(0x22, 127, PGN_ECU_IDENTIFICATION));
    receive_at(1000400, request_from(0x21, 127, PGN_ECU_IDENTIFICATION)); // on its way already
    auto out = sent();
    ASSERT_EQ(out.size(), 3u) << "each at once, none behind another";
    EXPECT_EQ(out[0].can_id, 0x9CECFF7Fu);
    EXPECT_TRUE(is_cm(out[0], TP_CM_BAM));
    EXPECT_EQ(out[1].can_id, 0x9CEC217Fu);
    EXPECT_TRUE(is_cm(out[1], TP_CM_RTS));
    EXPECT_EQ(out[2].can_id, 0x9CEC227Fu);
    EXPECT_TRUE(is_cm(out[2], TP_CM_RTS));
    const std::uint8_t packets = out[2].data[3];

    // 0x21 holds its answer; 0x22 takes all of its own meanwhile, and the BAM goes on.
    receive_at(1010000, tool_cm(0x21, cts_of(0, 1, PGN_ECU_IDENTIFICATION)));
    receive_at(1010000, tool_cm(0x22, cts_of(packets, 1, PGN_ECU_IDENTIFICATION)));
    Bytes to_22;
    int bam_packets = 0;
    for (std::int64_t t = 1010000; t <= 1500000; t += 1000) {
        pass_at(t);
        for (const can_frame &f : sent()) {
            EXPECT_NE(f.can_id, 0x9CEC217Fu) << "nothing to the holding requester";
            if (f.can_id == 0x9CEB227Fu)
                to_22.insert(to_22.end(), f.data + 1, f.data + 8);
            bam_packets += f.can_id == 0x9CEBFF7Fu;
        }
    }
    std::uint8_t want[IDENTIFICATION_MAX_BYTES];
    const std::uint16_t length = ecu_identification_encode(
        ecu_identification_builtin(node.service.serial_number), want, sizeof want);
    ASSERT_EQ(to_22.size(), std::size_t{packets} * 7);
    EXPECT_EQ(Bytes(to_22.begin(), to_22.begin() + length), Bytes(want, want + length));
    EXPECT_GT(bam_packets, 0) << "the broadcast went on beside them";
    receive_at(1500100, tool_cm(0x22, {TP_CM_EOMA, byte(length, 0), byte(length, 1), packets, 0xFF,
                                       0xC5, 0xFD, 0x00}));
    EXPECT_TRUE(answer_sender_free(node.service.transport_senders, 0x22));
    EXPECT_FALSE(answer_sender_free(node.service.transport_senders, 0x21)) << "still held";
}

// A requester that holds its answer with CTS(0), renewed every 0.5 s for 10 s, as J1939-21
// allows: DM1 (four codes, by BAM) keeps its second, and the holder gets no Abort.
TEST_F(Service, Dm1KeepsItsSecondWhileAConnectionIsHeld)
{
    pwm_close_all(node.lamps.pwm_channels); // no LED can be driven: DM1 goes by BAM
    pass_at(1000000);
    sent();
    receive_at(1000100, request_of(127, PGN_ECU_IDENTIFICATION));
    ASSERT_EQ(sent().size(), 1u) << "the RTS";
    std::vector<std::int64_t> dm1_at;
    for (std::int64_t t = 1000200; t <= 11000200; t += 10000) {
        if ((t - 1000200) % 500000 == 0)
            receive_at(t, tool_cm(TOOL, cts_of(0, 1, PGN_ECU_IDENTIFICATION)));
        pass_at(t);
        for (const can_frame &f : sent()) {
            EXPECT_NE(f.can_id, 0x9CEC217Fu) << "nothing to the holder, no Abort, at " << t;
            if (is_cm(f, TP_CM_BAM) && cm_pgn_of(f) == PGN_DM1)
                dm1_at.push_back(t);
        }
    }
    ASSERT_GE(dm1_at.size(), 10u);
    for (std::size_t n = 1; n < dm1_at.size(); n++)
        EXPECT_EQ(dm1_at[n] - dm1_at[n - 1], 1000000) << "DM1 " << n;
    EXPECT_FALSE(answer_sender_free(node.service.transport_senders, TOOL))
        << "the held answer waits";
}

// While a BAM goes out and a connection is held, every single-frame answer goes out at once,
// in the same call that read its Request.
struct SingleFrameCase {
    const char *what;
    std::uint8_t destination;
    std::uint32_t pgn;
    canid_t answer_id;
    std::uint8_t byte0; // of the answer
};

void PrintTo(const SingleFrameCase &c, std::ostream *os)
{
    *os << c.what;
}

class SingleFrame : public Service, public testing::WithParamInterface<SingleFrameCase> {};

TEST_P(SingleFrame, NeverWaitsBehindATransportSession)
{
    const SingleFrameCase c = GetParam();
    pass_at(1000000);
    sent();
    receive_at(1000100, request_of(255, PGN_SOFTWARE_IDENTIFICATION));
    receive_at(1000100, request_from(0x22, 127, PGN_ECU_IDENTIFICATION));
    receive_at(1000200, tool_cm(0x22, cts_of(0, 1, PGN_ECU_IDENTIFICATION)));
    pass_at(1060000); // a packet of the BAM is out, more are to come
    sent();
    ASSERT_FALSE(answer_senders_idle(node.service.transport_senders));
    while (bus.next()) {
    }
    receive_at(1070000, request_of(c.destination, c.pgn));
    bool answered = false;
    while (const auto f = bus.next())
        answered |= (f->can_id & CAN_EFF_MASK) == c.answer_id && f->data[0] == c.byte0;
    EXPECT_TRUE(answered) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SingleFrame,
    testing::Values(SingleFrameCase{"dm1_no_dtc", 255, PGN_DM1, 0x18FECA7Fu, 0x00},
                    SingleFrameCase{"dm2_no_dtc", 127, PGN_DM2, 0x18FECB7Fu, 0x00},
                    SingleFrameCase{"lighting_data", 127, PGN_LIGHTING_DATA, 0x1CFE407Fu, 0x00},
                    SingleFrameCase{"nack", 127, 0xFEF1, 0x18E8FF7Fu, ACK_NEGATIVE},
                    SingleFrameCase{"dm3_acknowledgment", 127, PGN_DM3, 0x18E8FF7Fu, ACK_POSITIVE}),
    [](const auto &info) { return std::string(info.param.what); });

// Four requesters hold every connection, eight answers wait: the next Request to us gets
// "Cannot Respond" at once, so that its tool may ask again; one to all gets nothing.
TEST_F(Service, AFullQueueAnswersCannotRespond)
{
    pass_at(1000000);
    sent();
    for (int n = 0; n < ANSWER_CONNECTIONS; n++) {
        const auto from = static_cast<std::uint8_t>(0x10 + n);
        receive_at(1000100, request_from(from, 127, PGN_ECU_IDENTIFICATION));
        receive_at(1000100, request_from(from, 127, PGN_SOFTWARE_IDENTIFICATION)); // waits
    }
    for (int n = 0; n < SERVICE_QUEUE_SIZE - ANSWER_CONNECTIONS; n++)
        receive_at(1000200,
                   request_from(static_cast<std::uint8_t>(0x20 + n), 127, PGN_ECU_IDENTIFICATION));
    EXPECT_EQ(node.service.service_queue.count, SERVICE_QUEUE_SIZE);
    sent();
    receive_at(1000300, request_from(0x30, 127, PGN_ECU_IDENTIFICATION));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, 0x98E8FF7Fu);
    EXPECT_EQ(data_of(out[0]),
              (Bytes{ACK_CANNOT_RESPOND, 0xFF, 0xFF, 0xFF, 0x30, 0xC5, 0xFD, 0x00}));
    receive_at(1000400, request_from(0x31, 127, PGN_SOFTWARE_IDENTIFICATION));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(data_of(out[0]),
              (Bytes{ACK_CANNOT_RESPOND, 0xFF, 0xFF, 0xFF, 0x31, 0xDA, 0xFE, 0x00}));
    // A BAM to all is under way (none was asked for): a Request to all waits its turn in a full
    // queue, without an Acknowledgment.
    receive_at(1000500, request_from(0x32, 255, PGN_SOFTWARE_IDENTIFICATION));
    for (const can_frame &f : sent())
        EXPECT_NE(f.data[0], ACK_CANNOT_RESPOND) << "an Acknowledgment for a Request to all";
    EXPECT_EQ(node.service.service_queue.count, SERVICE_QUEUE_SIZE);
}

// A fault that came and went is no longer active but stays on the list of DM2 until DM3 clears it.
TEST_F(Service, Dm3ClearsWhatDm2ListsAndAcknowledges)
{
    pass_at(1000000);
    break_led2();
    pass_at(1100000);
    mend_led2();
    pass_at(1200000);
    // Discards the DM1 frames of the set-up; the answers below leave from within receive_at(),
    // without a pass.
    sent();
    receive_at(1200100, request_of(127, PGN_DM2));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, 0x98FECB7Fu);
    // The same DTC as while the fault was active, but byte 0 is 0x00, since no lamp is called for
    // any more.
    EXPECT_EQ(data_of(out[0]), (Bytes{0x00, 0xFF, 0x01, 0xF0, 0xFF, 1, 0xFF, 0xFF}));

    receive_at(1200200, request_of(127, PGN_DM3));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, 0x98E8FF7Fu);
    EXPECT_EQ(data_of(out[0]), (Bytes{ACK_POSITIVE, 0xFF, 0xFF, 0xFF, TOOL, 0xCC, 0xFE, 0x00}));
    receive_at(1200300, request_of(255, PGN_DM2));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    // An empty list has the same eight bytes as a DM1 without a DTC.
    EXPECT_EQ(data_of(out[0]), NO_DTC);
}

TEST_F(Service, NothingInThePauseAfterAMoveNorFrom254)
{
    node.claim.move_pause = true;
    node.claim.move_claim_us = 1000000;
    pass_at(1100000);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(node_next_wake_us(node, 1100000), 1250001);
    pass_at(1250001);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, DM1_FROM_127);

    node.claim.node_state = NODE_CANNOT_CLAIM;
    node.claim.source_address = 254;
    for (std::int64_t t = 1300000; t < 4000000; t += 100000)
        pass_at(t);
    EXPECT_EQ(bus.pending(), 0);
}

// The announcement of a broadcast meets a full queue. It has to be kept and offered again, or the
// whole message would be lost.
TEST_F(Service, RefusedTransportFrameIsOfferedAgainLater)
{
    pass_at(1000000);
    sent();
    const int queued = bus.fill();
    testing::internal::CaptureStderr();
    receive_at(1000100, request_of(255, PGN_SOFTWARE_IDENTIFICATION));
    for (int n = 0; n < queued; n++)
        bus.next();
    const std::int64_t wake = node_next_wake_us(node, 1000100);
    EXPECT_GT(wake, 1000100) << "a refusing queue is not polled flat out";
    EXPECT_LE(wake, 1000100 + CLAIM_RETRY_US);
    pass_at(wake);
    testing::internal::GetCapturedStderr();
    std::vector<can_frame> announce;
    // Other frames may leave in the same pass, such as the claim repeated once refusals end, so
    // only TP.CM frames are counted.
    for (const can_frame &f : sent())
        if ((f.can_id & 0x00FF0000u) == 0x00EC0000u)
            announce.push_back(f);
    ASSERT_EQ(announce.size(), 1u);
    EXPECT_EQ(announce[0].data[0], TP_CM_BAM);
}

// A Commanded Address through the node's receive path, by BAM or by RTS/CTS.
struct CommandCase {
    const char *what;
    bool by_rts;
    std::uint64_t name;
    std::uint8_t address;
    bool from_254;
    bool moves;
    bool foreign_bams = false; // four other ECUs' DM1 BAMs are under way when the command comes
};

void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.what;
}

// The parameter comes in through WithParamInterface because Service already derives from
// testing::Test, which TestWithParam would bring in a second time.
class CommandedAddressIn : public Service, public testing::WithParamInterface<CommandCase> {};

TEST_P(CommandedAddressIn, ClaimsTheAddressWhenTheNameIsOurs)
{
    const CommandCase c = GetParam();
    if (c.from_254) {
        node.claim.node_state = NODE_CANNOT_CLAIM;
        node.claim.source_address = 254;
    }
    pass_at(1000000);
    sent();
    if (c.foreign_bams) {
        for (std::uint8_t ecu = 0x40; ecu < 0x44; ecu++) {
            receive_at(1000010,
                       frame_of(0x1CECFF00u | ecu, {TP_CM_BAM, 30, 0, 5, 0xFF, 0xCA, 0xFE, 0x00}));
            receive_at(1000020, frame_of(0x1CEBFF00u | ecu, {1, 0, 0, 0, 0, 0, 0, 0}));
        }
        EXPECT_TRUE(sent().empty()) << "nothing answers a BAM";
    }
    const Bytes message = commanded_address(c.name, c.address);
    const std::uint8_t to = c.by_rts ? 127 : 255;
    const canid_t cm = 0x1CEC0000u | canid_t{to} << 8 | TOOL;
    const canid_t dt = 0x1CEB0000u | canid_t{to} << 8 | TOOL;
    receive_at(1000100,
               frame_of(cm, {c.by_rts ? TP_CM_RTS : TP_CM_BAM, 9, 0, 2,
                             static_cast<std::uint8_t>(c.by_rts ? 2 : 0xFF), 0xD8, 0xFE, 0x00}));
    if (c.by_rts) {
        pass_at(1000200);
        const auto out = sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].can_id, 0x9CEC217Fu);
        EXPECT_EQ(data_of(out[0]), (Bytes{TP_CM_CTS, 2, 1, 0xFF, 0xFF, 0xD8, 0xFE, 0x00}));
    }
    receive_at(1000300, command_packet(dt, message, 1));
    receive_at(1000400, command_packet(dt, message, 2));
    auto out = sent();
    if (c.by_rts) {
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].can_id, 0x9CEC217Fu) << "our EOMA first, from the address it was sent to";
        EXPECT_EQ(data_of(out[0]), (Bytes{TP_CM_EOMA, 9, 0, 2, 0xFF, 0xD8, 0xFE, 0x00}));
        out.erase(out.begin());
    }
    const std::uint8_t before = c.from_254 ? 254 : 127;
    if (!c.moves) {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(node.claim.source_address, before);
        return;
    }
    EXPECT_EQ(node.claim.source_address, c.address);
    ASSERT_EQ(out.size(), 1u) << "our claim, from the new address";
    EXPECT_EQ(out[0].can_id, 0x98EEFF00u | c.address);
    EXPECT_EQ(name_from_data(out[0].data), NODE_NAME);
    EXPECT_FALSE(claim_may_send(node.claim, 1000400 + MOVE_PAUSE_US));
    EXPECT_TRUE(claim_may_send(node.claim, 1000400 + MOVE_PAUSE_US + 1));
    EXPECT_EQ(node.claim.node_state, NODE_RUNNING);
    EXPECT_TRUE(node.claim.address_table.claimed[c.address]);
    EXPECT_EQ(node.claim.address_table.name[c.address], NODE_NAME);
    if (!c.from_254) {
        EXPECT_FALSE(node.claim.address_table.claimed[before]) << "ours no longer";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandedAddressIn,
    testing::Values(
        CommandCase{"bam_ours", false, NODE_NAME, 10, false, true},
        CommandCase{"rts_ours", true, NODE_NAME, 200, false, true},
        CommandCase{"bam_ours_to_0", false, NODE_NAME, 0, false, true},
        CommandCase{"bam_ours_to_253", false, NODE_NAME, 253, false, true},
        CommandCase{"bam_ours_from_254", false, NODE_NAME, 30, true, true},
        CommandCase{"bam_another_name", false, NODE_NAME + 1, 10, false, false},
        CommandCase{"rts_another_name", true, NODE_NAME - 1, 10, false, false},
        CommandCase{"bam_to_254", false, NODE_NAME, 254, false, false},
        CommandCase{"bam_to_255", false, NODE_NAME, 255, false, false},
        CommandCase{"bam_ours_among_foreign_bams", false, NODE_NAME, 10, false, true, true},
        CommandCase{"rts_ours_among_foreign_bams", true, NODE_NAME, 200, false, true, true}),
    [](const auto &info) { return std::string(info.param.what); });

// What the node does not act on takes no session: an RTS for it is refused at once, with the
// Abort reason for any reason not in J1939-21's table (250), not left to run into the sender's
// T3; a BAM for it is not answered and holds nothing.
TEST_F(Service, AnRtsForAPgnNotActedOnIsAbortedAtOnce)
{
    pass_at(1000000);
    sent();
    receive_at(1000100,
               frame_of(0x1CEC7F00u | TOOL, {TP_CM_RTS, 30, 0, 5, 0xFF, 0xCA, 0xFE, 0x00}));
    EXPECT_LE(node_next_wake_us(node, 1000100), 1000100);
    pass_at(1000100); // the pass that follows every read
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, 0x9CEC217Fu);
    EXPECT_EQ(data_of(out[0]),
              (Bytes{TP_CM_ABORT, TRANSPORT_ABORT_OTHER, 0xFF, 0xFF, 0xFF, 0xCA, 0xFE, 0x00}));
    EXPECT_EQ(transport_receive_due_us(node.service.transport_receiver), TRANSPORT_NEVER_US);
}

// Commanded to the address it holds, the node answers with its claim, but nothing moved: its
// traffic goes on without the pause after a move.
TEST_F(Service, CommandedToTheAddressHeldClaimsAgainWithoutThePause)
{
    pass_at(1000000);
    sent();
    const Bytes message = commanded_address(NODE_NAME, 127);
    receive_at(1000100, frame_of(0x1CECFF00u | TOOL, {TP_CM_BAM, 9, 0, 2, 0xFF, 0xD8, 0xFE, 0x00}));
    receive_at(1000200, command_packet(0x1CEBFF00u | TOOL, message, 1));
    receive_at(1000300, command_packet(0x1CEBFF00u | TOOL, message, 2));
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, 0x98EEFF7Fu);
    EXPECT_EQ(node.claim.source_address, 127);
    EXPECT_TRUE(claim_may_send(node.claim, 1000300));
    EXPECT_TRUE(node.claim.address_table.claimed[127]);
}

// Our EOMA refused by a full queue: the move waits for it, so that the commander still hears
// it from the address it sent to (a session for an address no longer ours ends without one).
TEST_F(Service, ACommandByRtsWaitsForItsRefusedEoma)
{
    pass_at(1000000);
    sent();
    const Bytes message = commanded_address(NODE_NAME, 200);
    receive_at(1000100, frame_of(0x1CEC7F00u | TOOL, {TP_CM_RTS, 9, 0, 2, 2, 0xD8, 0xFE, 0x00}));
    pass_at(1000200);
    ASSERT_EQ(sent().size(), 1u) << "our CTS";
    receive_at(1000300, command_packet(0x1CEB7F00u | TOOL, message, 1));
    const int queued = bus.fill();
    testing::internal::CaptureStderr();
    receive_at(1000400, command_packet(0x1CEB7F00u | TOOL, message, 2));
    EXPECT_EQ(node.claim.source_address, 127) << "moved before its EOMA went out";
    for (int n = 0; n < queued; n++)
        bus.next();
    const std::int64_t wake = node_next_wake_us(node, 1000400);
    EXPECT_LE(wake, 1000400 + CLAIM_RETRY_US);
    pass_at(wake);
    testing::internal::GetCapturedStderr();
    const auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].can_id, 0x9CEC217Fu) << "our EOMA, from 127";
    EXPECT_EQ(data_of(out[0]), (Bytes{TP_CM_EOMA, 9, 0, 2, 0xFF, 0xD8, 0xFE, 0x00}));
    EXPECT_EQ(out[1].can_id, 0x98EEFFC8u) << "then our claim, from 200";
    EXPECT_EQ(node.claim.source_address, 200);
    EXPECT_FALSE(claim_may_send(node.claim, wake + 1));
    EXPECT_FALSE(node.claim.command_pending);
}

// The serial number of ECU Identification: the variable, else the machine id made
// application-specific, never the machine id itself.
struct SerialCase {
    const char *what;
    const char *variable; // nullptr: not set
    bool from_variable;
};

void PrintTo(const SerialCase &c, std::ostream *os)
{
    *os << c.what;
}

class SerialNumber : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialNumber, FromTheVariableOrDerivedFromTheMachineId)
{
    const SerialCase c = GetParam();
    if (c.variable != nullptr)
        setenv(NODE_SERIAL_VARIABLE, c.variable, 1);
    else
        unsetenv(NODE_SERIAL_VARIABLE);
    TestNode test_node;
    service_load_serial(test_node.node.service);
    unsetenv(NODE_SERIAL_VARIABLE);
    const std::string serial = test_node.node.service.serial_number;
    if (c.from_variable) {
        EXPECT_EQ(serial, c.variable);
        return;
    }
    sd_id128_t machine{};
    if (sd_id128_get_machine(&machine) < 0) {
        EXPECT_EQ(serial, "") << "no machine id, no serial";
        return;
    }
    char raw[SD_ID128_STRING_MAX];
    sd_id128_to_string(machine, raw);
    ASSERT_EQ(serial.size(), 32u) << serial;
    EXPECT_EQ(serial.find_first_not_of("0123456789abcdef"), std::string::npos) << serial;
    EXPECT_NE(serial, raw) << "the machine id went out raw";
    // Its first line as the file holds it, too (the uppercase form of the same id included).
    std::ifstream file("/etc/machine-id");
    std::string line;
    std::getline(file, line);
    EXPECT_NE(serial, line);
    // Derived with our application ID: another one gives another serial.
    sd_id128_t other{};
    ASSERT_EQ(
        sd_id128_get_machine_app_specific(
            SD_ID128_MAKE(00, 11, 22, 33, 44, 55, 66, 77, 88, 99, aa, bb, cc, dd, ee, ff), &other),
        0);
    char other_text[SD_ID128_STRING_MAX];
    EXPECT_NE(serial, sd_id128_to_string(other, other_text));
    TestNode again;
    service_load_serial(again.node.service);
    EXPECT_EQ(std::string(again.node.service.serial_number), serial) << "the same at every start";
}

INSTANTIATE_TEST_SUITE_P(Table, SerialNumber,
                         testing::Values(SerialCase{"variable", "SN-42", true},
                                         SerialCase{"empty_variable", "", false},
                                         SerialCase{"not_set", nullptr, false}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(SerialNumberLength, KeepsTheFirstHundredCharacters)
{
    const std::string long_serial(150, 'x');
    setenv(NODE_SERIAL_VARIABLE, long_serial.c_str(), 1);
    TestNode test_node;
    service_load_serial(test_node.node.service);
    unsetenv(NODE_SERIAL_VARIABLE);
    EXPECT_EQ(std::string(test_node.node.service.serial_number),
              long_serial.substr(0, NODE_SERIAL_MAX));
}

} // namespace
