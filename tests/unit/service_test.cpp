#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
constexpr canid_t DM1_FROM_127 = 0x98FECA7Fu;
const Bytes NO_DTC = {0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};
const Bytes LED2_ACTIVE = {0x04, 0xFF, 0x01, 0xF0, 0xFF, 1, 0xFF, 0xFF};

can_frame frame_of(canid_t id, const Bytes &data)
{
    can_frame f{};
    f.can_id = CAN_EFF_FLAG | id; // J1939 frames are extended
    f.len = static_cast<std::uint8_t>(data.size());
    std::memcpy(f.data, data.data(), data.size());
    return f;
}

Bytes data_of(const can_frame &f)
{
    return Bytes(f.data, f.data + f.len);
}

std::uint8_t byte(std::uint32_t value, int n)
{
    return static_cast<std::uint8_t>(value >> (8 * n));
}

can_frame request_of(std::uint8_t destination, std::uint32_t pgn)
{
    return frame_of(0x18EA0000u | canid_t{destination} << 8 | TOOL,
                    {byte(pgn, 0), byte(pgn, 1), byte(pgn, 2)});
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
        for (int n = 0; n < 1000 && node.service.transport_sender.state != TRANSPORT_SEND_IDLE;
             n++) {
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
    for (const std::int64_t t : {1500000, 1999999}) {
        pass_at(t);
        EXPECT_TRUE(sent().empty()) << "at " << t;
    }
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
    pass_at(1100000);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u) << "a LED that cannot be written is a DTC at once";
    EXPECT_EQ(data_of(out[0]), LED2_ACTIVE);

    mend_led2();
    pass_at(1200000);
    pass_at(2099999);
    EXPECT_TRUE(sent().empty()) << "no second change within the second";
    pass_at(2100000);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(data_of(out[0]), NO_DTC) << "the LED is written again";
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

TEST_F(Service, RequestsWhileTheSenderIsBusyWaitTheirTurn)
{
    pass_at(1000000);
    sent(); // the first DM1
    receive_at(1000100, request_of(255, PGN_SOFTWARE_IDENTIFICATION));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, 0x9CECFF7Fu);
    EXPECT_EQ(out[0].data[0], TP_CM_BAM);
    receive_at(1000200, request_of(127, PGN_ECU_IDENTIFICATION));
    receive_at(1000300, request_of(127, PGN_ECU_IDENTIFICATION)); // asked twice, queued once
    EXPECT_TRUE(sent().empty()) << "one message at a time";

    Bytes payload;
    std::vector<can_frame> other;
    const std::int64_t done = run_sender(1000300, payload, other);
    const std::string text = "\x01lightnode " LIGHTNODE_VERSION "*";
    ASSERT_GE(payload.size(), text.size());
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + static_cast<long>(text.size())), text);
    // Then the queued answer, to the requester, who never sends a CTS: the node gives up.
    ASSERT_EQ(other.size(), 3u);
    EXPECT_EQ(other[0].can_id, 0x9CEC217Fu);
    EXPECT_EQ(other[0].data[0], TP_CM_RTS);
    EXPECT_EQ(other[0].data[5] | other[0].data[6] << 8, 0xFDC5);
    EXPECT_EQ(other[1].can_id, DM1_FROM_127) << "the DM1 of the next second";
    EXPECT_EQ(other[2].can_id, 0x9CEC217Fu);
    EXPECT_EQ(other[2].data[0], TP_CM_ABORT);
    EXPECT_EQ(other[2].data[1], TRANSPORT_ABORT_TIMEOUT);
    pass_at(done + 2000000);
    for (const can_frame &f : sent())
        EXPECT_NE(f.data[0], TP_CM_RTS) << "the second Request was not queued again";
}

TEST_F(Service, Dm3ClearsWhatDm2ListsAndAcknowledges)
{
    pass_at(1000000);
    break_led2();
    pass_at(1100000);
    mend_led2();
    pass_at(1200000);
    sent();
    receive_at(1200100, request_of(127, PGN_DM2));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, 0x98FECB7Fu);
    EXPECT_EQ(data_of(out[0]), (Bytes{0x00, 0xFF, 0x01, 0xF0, 0xFF, 1, 0xFF, 0xFF}));

    receive_at(1200200, request_of(127, PGN_DM3));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].can_id, 0x98E8FF7Fu);
    EXPECT_EQ(data_of(out[0]), (Bytes{ACK_POSITIVE, 0xFF, 0xFF, 0xFF, TOOL, 0xCC, 0xFE, 0x00}));
    receive_at(1200300, request_of(255, PGN_DM2));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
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
};

void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.what;
}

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
    testing::Values(CommandCase{"bam_ours", false, NODE_NAME, 10, false, true},
                    CommandCase{"rts_ours", true, NODE_NAME, 200, false, true},
                    CommandCase{"bam_ours_to_0", false, NODE_NAME, 0, false, true},
                    CommandCase{"bam_ours_to_253", false, NODE_NAME, 253, false, true},
                    CommandCase{"bam_ours_from_254", false, NODE_NAME, 30, true, true},
                    CommandCase{"bam_another_name", false, NODE_NAME + 1, 10, false, false},
                    CommandCase{"rts_another_name", true, NODE_NAME - 1, 10, false, false},
                    CommandCase{"bam_to_254", false, NODE_NAME, 254, false, false},
                    CommandCase{"bam_to_255", false, NODE_NAME, 255, false, false}),
    [](const auto &info) { return std::string(info.param.what); });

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

// The serial number of ECU Identification: the variable, else the machine id's first line.
struct SerialCase {
    const char *what;
    const char *variable; // nullptr: not set
    const char *file;     // nullptr: no file
    const char *serial;
};

void PrintTo(const SerialCase &c, std::ostream *os)
{
    *os << c.what;
}

class SerialNumber : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialNumber, FromTheVariableOrTheMachineId)
{
    const SerialCase c = GetParam();
    char path[] = "/tmp/lightnode-machine-id-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    if (c.file != nullptr)
        std::ofstream(path) << c.file;
    else
        unlink(path);
    if (c.variable != nullptr)
        setenv(NODE_SERIAL_VARIABLE, c.variable, 1);
    else
        unsetenv(NODE_SERIAL_VARIABLE);
    TestNode test_node;
    service_load_serial(test_node.node.service, path);
    unsetenv(NODE_SERIAL_VARIABLE);
    unlink(path);
    EXPECT_STREQ(test_node.node.service.serial_number, c.serial);
}

INSTANTIATE_TEST_SUITE_P(Table, SerialNumber,
                         testing::Values(SerialCase{"variable", "SN-42", "0123abcd\n", "SN-42"},
                                         SerialCase{"empty_variable", "", "0123abcd\n", "0123abcd"},
                                         SerialCase{"machine_id", nullptr,
                                                    "0123abcd\nsecond line\n", "0123abcd"},
                                         SerialCase{"no_newline", nullptr, "0123abcd", "0123abcd"},
                                         SerialCase{"neither", nullptr, nullptr, ""}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(SerialNumberLength, KeepsTheFirstHundredCharacters)
{
    const std::string long_serial(150, 'x');
    setenv(NODE_SERIAL_VARIABLE, long_serial.c_str(), 1);
    TestNode test_node;
    service_load_serial(test_node.node.service, "/nonexistent");
    unsetenv(NODE_SERIAL_VARIABLE);
    EXPECT_EQ(std::string(test_node.node.service.serial_number),
              long_serial.substr(0, NODE_SERIAL_MAX));
}

} // namespace
