// The node among other J1939 nodes: Requests answered by PGN (the kernel's own J1939 stack as
// the peer), the controller's error frames, the claim sent again after a restart or a run of
// refused transmits, the pause after a move, and a NAME of its own from LIGHTNODE_NAME.
#include <gtest/gtest.h>

#include <linux/can/error.h>
#include <linux/can/j1939.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_log.h"
#include "kernel_peer.h"
#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kPgnLightingData = 0xFE40;
constexpr Micros kMovePauseUs = 250'000;

const std::array<bool, 4> kAllOn = {true, true, true, true};

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool is_acknowledgment(const BusFrame &f)
{
    return !f.own && (f.frame.can_id & 0x03FF0000U) == 0x00E80000U;
}

bool is_marker_nack(const BusFrame &f)
{
    return is_acknowledgment(f) && f.frame.data[5] == (kPgnMarker & 0xFF) &&
           f.frame.data[6] == ((kPgnMarker >> 8) & 0xFF);
}

// Raw sockets for the controller's error frames: one writes them on the bus as a controller's
// driver would deliver them, one with an error filter receives them, to show that they were
// delivered to every socket that asks for them.
class ErrorFrames {
public:
    explicit ErrorFrames(const std::string &interface)
    {
        writer_ = open_bound(interface);
        reader_ = open_bound(interface);
        const can_err_mask_t all = CAN_ERR_MASK;
        if (setsockopt(reader_, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &all, sizeof all) < 0)
            fail("CAN_RAW_ERR_FILTER");
        // Only error frames: no data frame passes an empty filter list.
        if (setsockopt(reader_, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0)
            fail("CAN_RAW_FILTER");
    }
    ~ErrorFrames()
    {
        ::close(writer_);
        ::close(reader_);
    }
    ErrorFrames(const ErrorFrames &) = delete;
    ErrorFrames &operator=(const ErrorFrames &) = delete;

    // Writes `frame` and returns true when the receiving socket got exactly it.
    bool write_and_see(const can_frame &frame)
    {
        if (::write(writer_, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame))
            fail("write an error frame");
        pollfd fd{reader_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(kLongWait.count())) != 1)
            return false;
        can_frame seen{};
        if (::read(reader_, &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen))
            return false;
        return seen.can_id == frame.can_id && seen.can_dlc == frame.can_dlc &&
               std::memcmp(seen.data, frame.data, sizeof seen.data) == 0;
    }

private:
    static int open_bound(const std::string &interface)
    {
        const int s = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        if (s < 0)
            fail("socket(PF_CAN)");
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = interface_index(s, interface);
        if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
            fail("bind " + interface);
        return s;
    }

    int writer_ = -1;
    int reader_ = -1;
};

can_frame error_frame(canid_t error_class, std::uint8_t controller = 0)
{
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | error_class;
    f.can_dlc = CAN_ERR_DLC;
    f.data[1] = controller;
    return f;
}

const can_frame kErrorWarning =
    error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING);
const can_frame kErrorPassive = error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE);
const can_frame kErrorActive = error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE);
const can_frame kBusOff = error_frame(CAN_ERR_BUSOFF);
const can_frame kRestarted = error_frame(CAN_ERR_RESTARTED);

constexpr const char *kLineWarning = "lightnode: CAN error-warning\n";
constexpr const char *kLinePassive = "lightnode: CAN error-passive\n";
constexpr const char *kLineBusOff = "lightnode: CAN bus-off\n";
constexpr const char *kLineRestarted = "lightnode: CAN controller restarted\n";

class Citizen : public NodeTest {
protected:
    // Lights on at speed 0: all four lamps on, no flash.
    void lamps_on()
    {
        send(ccvs_frame(1, 0));
        settle();
    }

    // Sends a Request for kPgnMarker to 127 from the raw peer and waits for its NACK: the
    // node has then handled everything sent before, and finished those passes.
    std::size_t sync_nack()
    {
        const std::size_t from = bus->size();
        send(request_frame(kStartAddress, kPgnMarker));
        return expect_frame(from, is_marker_nack, "NACK for the marker Request");
    }

    void expect_lamps_and_address_unchanged()
    {
        for (int channel = 1; channel <= 4; ++channel)
            EXPECT_EQ(led_on(channel), true) << "LED" << channel;
        const std::size_t data = expect_frame(bus->size(), is_lighting_data, "Lighting Data");
        EXPECT_EQ(source_of(bus->at(data)), kStartAddress);
        EXPECT_EQ(lamps_of(bus->at(data)), kAllOn) << describe(bus->at(data));
        EXPECT_EQ(status_lines(node.out()).back(), status_line(kAllOn, 2, kStartAddress));
    }
};

// ---- Requests, with the kernel's J1939 stack as the requester

enum class Answer { claim, lighting_data, nack, nothing };

struct RequestCase {
    const char *name;
    std::uint8_t destination;
    std::vector<std::uint8_t> data;
    Answer answer;
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
    *os << c.name;
}

class Requests : public Citizen, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, AreAnsweredByThePgnTheyAskFor)
{
    const RequestCase &c = GetParam();
    KernelPeer peer(interface_, kPeerAddress);
    start_node();
    wait_running();
    lamps_on();

    // Sent a while after a Lighting Data, so that an answer outside the pacing and the next
    // paced one cannot be taken for each other.
    expect_frame(bus->size(), is_lighting_data, "Lighting Data");
    pause_ms(30);
    peer.drain();
    const std::size_t from = bus->size();
    peer.request(c.destination, c.data);
    peer.request(kStartAddress, kPgnMarker);
    const std::vector<J1939Message> answers = peer.until_marker_nack();
    // The kernel's socket may hand over the marker NACK before the recorder has it: wait for
    // it there too, so that every frame up to it is recorded before the checks below.
    expect_frame(from, is_marker_nack, "NACK for the marker Request on the recorder");

    std::vector<J1939Message> claims;
    std::vector<J1939Message> acknowledgments;
    for (const J1939Message &m : answers) {
        SCOPED_TRACE(describe_message(m));
        EXPECT_EQ(m.source, kStartAddress);
        if (m.pgn == kPgnAddressClaimed)
            claims.push_back(m);
        else if (m.pgn == kPgnAcknowledgment)
            acknowledgments.push_back(m);
        else
            EXPECT_TRUE(m.pgn == kPgnLightingData || m.pgn == kPgnDm1)
                << "nothing but claims, NACKs, Lighting Data and the DM1 of every second";
    }

    if (c.answer == Answer::claim) {
        ASSERT_EQ(claims.size(), 1U);
        EXPECT_EQ(claims[0].destination, kGlobal);
        EXPECT_EQ(claims[0].priority, 6);
        const auto name = name_bytes(kNodeName);
        EXPECT_EQ(claims[0].data, std::vector<std::uint8_t>(name.begin(), name.end()))
            << describe_message(claims[0]);
    } else {
        EXPECT_TRUE(claims.empty()) << describe_message(claims[0]);
    }

    if (c.answer == Answer::nack) {
        ASSERT_EQ(acknowledgments.size(), 1U);
        const J1939Message &nack = acknowledgments[0];
        EXPECT_EQ(nack.destination, kGlobal);
        EXPECT_EQ(nack.priority, 6);
        const std::vector<std::uint8_t> expected = {0x01,         0xFF,      0xFF,      0xFF,
                                                    kPeerAddress, c.data[0], c.data[1], c.data[2]};
        EXPECT_EQ(nack.data, expected) << describe_message(nack);
    } else {
        EXPECT_TRUE(acknowledgments.empty()) << describe_message(acknowledgments[0]);
    }

    if (c.answer == Answer::lighting_data) {
        // Paced Lighting Data are always more than 100 ms apart: one sooner is the answer.
        const std::size_t answer = expect_frame(from, is_lighting_data, "answer");
        const std::size_t next = expect_frame(answer + 1, is_lighting_data, "next Lighting Data");
        const auto paced = node_frames(0, [&](const BusFrame &f) {
            return is_lighting_data(f) && f.time_us < bus->at(from).time_us;
        });
        ASSERT_FALSE(paced.empty());
        const BusFrame before = paced.back();
        const BusFrame a = bus->at(answer);
        const BusFrame n = bus->at(next);
        SCOPED_TRACE(describe(bus->frames(from)));
        EXPECT_LT(a.time_us - before.time_us, kBroadcastIntervalUs) << "the answer came at once";
        EXPECT_EQ(lamps_of(a), kAllOn) << describe(a);
        EXPECT_EQ(source_of(a), kStartAddress);
        // The pacing goes on from the paced frame, as if there had been no answer.
        EXPECT_GT(n.time_us - before.time_us, kBroadcastIntervalUs);
        EXPECT_LT(n.time_us - a.time_us, kBroadcastIntervalUs) << "the pacing was restarted";
    } else {
        // Every Lighting Data around the Request is a paced one.
        const auto lighting = node_frames(0, is_lighting_data);
        for (std::size_t i = 1; i < lighting.size(); ++i) {
            if (lighting[i].time_us < bus->at(from).time_us)
                continue;
            EXPECT_GT(lighting[i].time_us - lighting[i - 1].time_us, kBroadcastIntervalUs)
                << "a Lighting Data outside the pacing: " << describe(lighting[i]);
        }
    }
}

std::vector<std::uint8_t> pgn_bytes(std::uint32_t pgn)
{
    return {static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
            static_cast<std::uint8_t>(pgn >> 16)};
}

INSTANTIATE_TEST_SUITE_P(
    ByPgn, Requests,
    ::testing::Values(
        RequestCase{"ClaimToAll", kGlobal, pgn_bytes(kPgnAddressClaimed), Answer::claim},
        RequestCase{"ClaimTo127", kStartAddress, pgn_bytes(kPgnAddressClaimed), Answer::claim},
        RequestCase{"ClaimToAnother", 0x30, pgn_bytes(kPgnAddressClaimed), Answer::nothing},
        RequestCase{"LightingDataToAll", kGlobal, pgn_bytes(kPgnLightingData),
                    Answer::lighting_data},
        RequestCase{"LightingDataTo127", kStartAddress, pgn_bytes(kPgnLightingData),
                    Answer::lighting_data},
        RequestCase{"OtherTo127", kStartAddress, pgn_bytes(kPgnNotOurs), Answer::nack},
        RequestCase{"OtherToAll", kGlobal, pgn_bytes(kPgnNotOurs), Answer::nothing},
        RequestCase{"OtherToAnother", 0x30, pgn_bytes(kPgnNotOurs), Answer::nothing},
        // The whole 18 bits count: data page 1 is another PGN than Address Claimed.
        RequestCase{"ClaimOnDataPage1To127", kStartAddress, {0x00, 0xEE, 0x01}, Answer::nack},
        RequestCase{"TwoBytesClaimToAll", kGlobal, {0x00, 0xEE}, Answer::nothing},
        RequestCase{"TwoBytesOtherTo127", kStartAddress, {0xEE, 0xFE}, Answer::nothing}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Citizen, WithoutAnAddressOnlyTheClaimFrom254Answers)
{
    KernelPeer peer(interface_, kPeerAddress);
    start_node();
    wait_running();
    // Every address of 128..247 is held by a lower NAME; then one takes 127 as well.
    for (unsigned address = 128; address <= 247; ++address)
        send(claim_frame(static_cast<std::uint8_t>(address), 0x0100000000000000ULL + address));
    send(claim_frame(kStartAddress, 0x0100000000000000ULL));
    ASSERT_TRUE(node.wait_stderr_contains("Addresses exhausted!", kLongWait)) << node.err();
    expect_frame(
        0, [](const BusFrame &f) { return is_node_claim_from(f, kNullAddress); }, "Cannot Claim");

    const std::size_t from = bus->size();
    peer.request(kGlobal, kPgnLightingData);
    peer.request(kNullAddress, kPgnLightingData);
    peer.request(kNullAddress, kPgnNotOurs);
    peer.request(kStartAddress, kPgnNotOurs);
    peer.request(kGlobal, kPgnAddressClaimed);
    const std::size_t answer = expect_frame(from, is_node_claim, "Cannot Claim in answer");
    pause_ms(500);
    const auto sent =
        node_frames(from, [](const BusFrame &f) { return source_of(f) != kPeerAddress; });
    ASSERT_EQ(sent.size(), 1U) << "only the claim, no NACK or Lighting Data\n" << describe(sent);
    EXPECT_EQ(bus->at(answer).frame.can_id, CAN_EFF_FLAG | 0x18EEFFFEU);
    EXPECT_EQ(name_of(bus->at(answer).frame), kNodeName);
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

// ---- The controller's error frames

// One step: `frame` written `times` times; what the node then adds to standard error, and how
// many claims it sends. `pause_first`: the step waits more than a second first, so that a line
// of a kind already written is not held back (at most one a second of each kind).
struct ErrorStep {
    const char *what;
    can_frame frame;
    int times;
    std::string lines;
    std::size_t claims;
    bool pause_first = false;
};

TEST_F(Citizen, ErrorFramesGiveOneLinePerStateAndAClaimPerRestartAndNothingElse)
{
    ErrorFrames errors(interface_);
    start_node();
    wait_running();
    lamps_on();

    const std::vector<ErrorStep> steps = {
        {"error-warning", kErrorWarning, 1, kLineWarning, 0},
        {"error-passive", kErrorPassive, 1, kLinePassive, 0},
        {"bus-off", kBusOff, 1, kLineBusOff, 0},
        {"bus-off storm", kBusOff, 30, "", 0},
        {"restarted", kRestarted, 1, kLineRestarted, 1},
        {"error-active after the restart", kErrorActive, 3, "", 0},
        {"error-warning storm", kErrorWarning, 30, kLineWarning, 0, true},
        {"error-passive storm", kErrorPassive, 30, kLinePassive, 0},
        {"back to error-warning", kErrorWarning, 2, kLineWarning, 0, true},
        {"bus-off storm again", kBusOff, 30, kLineBusOff, 0},
        {"a restart", kRestarted, 1, kLineRestarted, 1},
        {"another restart", kRestarted, 1, kLineRestarted, 1, true},
        {"and another", kRestarted, 1, kLineRestarted, 1, true},
    };

    std::string expected_err = node.err();
    std::size_t restarts = 0;
    const std::size_t first = bus->size();
    for (const ErrorStep &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.pause_first)
            pause_ms(1100);
        const std::size_t from = bus->size();
        for (int i = 0; i < step.times; ++i)
            ASSERT_TRUE(errors.write_and_see(step.frame))
                << "vcan did not pass the error frame to a raw socket with an error filter";
        const std::size_t synced = sync_nack();
        expected_err += step.lines;
        EXPECT_EQ(node.err(), expected_err);
        const auto claims = node_frames(from, is_node_claim);
        EXPECT_EQ(claims.size(), step.claims) << describe(claims);
        for (const BusFrame &f : claims) {
            EXPECT_EQ(source_of(f), kStartAddress) << describe(f);
            EXPECT_EQ(name_of(f.frame), kNodeName) << describe(f);
            EXPECT_LT(f.time_us, bus->at(synced).time_us) << "in the pass of the restart";
        }
        restarts += step.claims;
        ASSERT_TRUE(node.running()) << node.err();
    }

    // No claim later on either: once per restart, not until something else happens.
    pause_ms(500);
    EXPECT_EQ(node_frames(first, is_node_claim).size(), restarts);
    expect_lamps_and_address_unchanged();
    EXPECT_EQ(node.err(), expected_err);
    // Only the frames this test sent on the bus are in the log, which is complete once the
    // node has ended.
    ASSERT_EQ(stop_node(SIGTERM), 0);
    expect_frame_log(sent_frames(), now_us());
}

// ---- A run of refused transmits

// On the node's interface, 8 bit/s with room for one frame: the first write goes out, the
// second waits in the queue (on vcan local receivers see it at once) and every later one is
// refused with ENOBUFS for about 16 s. On a controller this takes the place of its queue of 10,
// which qemu's emulated controller never fills.
std::string tiny_queue()
{
    return "tc qdisc replace dev " + node_interface() + " root tbf rate 8bit burst 16 limit 16";
}
// Drains it by a higher rate: while one qdisc replaces another, the device's noop qdisc drops
// frames and reports success, which would lose the claim the node holds.
std::string open_queue()
{
    return "tc qdisc replace dev " + node_interface() +
           " root tbf rate 10mbit burst 1600 limit 16000";
}
std::string no_queue()
{
    return "tc qdisc del dev " + node_interface() + " root 2>/dev/null";
}

class Refusals : public Citizen {
protected:
    void TearDown() override
    {
        shell_status(no_queue());
        Citizen::TearDown();
    }
    // A socket on the node's interface, to fill its queue: the peers' own on vcan.
    Bus &node_side()
    {
        if (!on_controllers())
            return *bus;
        if (!node_side_)
            node_side_ = std::make_unique<Bus>(node_interface());
        return *node_side_;
    }

private:
    std::unique_ptr<Bus> node_side_;
};

TEST_F(Refusals, WhenTheyEndTheClaimGoesOutOnceMore)
{
    start_node();
    wait_running();
    const std::size_t before = bus->size();

    shell(tiny_queue());
    const can_frame junk = make_frame(0x98FF0000, {}, 8);
    node_side().try_send(junk);
    node_side().try_send(junk);
    ASSERT_TRUE(node.wait_stderr_contains("lightnode: CAN transmit refused", kLongWait))
        << node.err();
    const std::size_t from = bus->size();
    EXPECT_TRUE(node_frames(before, is_node_claim).empty()) << "no claim while refused";

    shell(open_queue());
    ASSERT_TRUE(node.wait_stderr_contains("lightnode: CAN transmit resumed", kLongWait))
        << node.err();
    const std::size_t claim = expect_frame(from, is_node_claim, "claim after the refusals");
    EXPECT_EQ(source_of(bus->at(claim)), kStartAddress);
    EXPECT_EQ(name_of(bus->at(claim).frame), kNodeName);
    expect_frame(claim, is_lighting_data, "Lighting Data after the refusals");
    pause_ms(500);
    EXPECT_EQ(node_frames(from, is_node_claim).size(), 1U)
        << describe(node_frames(from, is_node_claim));
    EXPECT_EQ(count_of(node.err(), "\n"), 2) << node.err();
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

// ---- The pause after a move

TEST_F(Citizen, AfterAMoveOnlyClaimsGoOutFor250ms)
{
    start_node();
    wait_running();
    const std::size_t from = bus->size();
    send(claim_frame(kStartAddress, kNodeName - 1));
    const std::size_t moved = expect_frame(
        from, [](const BusFrame &f) { return is_node_claim_from(f, 128); }, "claim from 128");
    // Claims are not held back by the pause.
    send(request_frame(128, kPgnAddressClaimed));
    const std::size_t answer = expect_frame(
        moved + 1, [](const BusFrame &f) { return is_node_claim_from(f, 128); },
        "claim in answer to a Request to 128");
    const std::size_t data = expect_frame(from, is_lighting_data, "Lighting Data after the move");

    const BusFrame claim = bus->at(moved);
    const BusFrame first = bus->at(data);
    EXPECT_EQ(source_of(first), 128) << describe(first);
    EXPECT_GE(first.time_us - claim.time_us, kMovePauseUs) << describe(bus->frames(from));
    EXPECT_LT(first.time_us - claim.time_us, kMovePauseUs + kGenerousUs);
    const auto between =
        node_frames(moved, [&](const BusFrame &f) { return f.time_us < first.time_us; });
    for (const BusFrame &f : between)
        EXPECT_TRUE(is_node_claim_from(f, 128)) << "nothing but claims: " << describe(f);
    EXPECT_EQ(name_of(bus->at(answer).frame), kNodeName);

    // Then the pacing resumes, and the state stays 2.
    const std::size_t next = expect_frame(data + 1, is_lighting_data, "next Lighting Data");
    EXPECT_GT(bus->at(next).time_us - first.time_us, kBroadcastIntervalUs);
    EXPECT_EQ(source_of(bus->at(next)), 128);
    const auto lines = status_lines(node.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), status_line({}, 2, 128));
    for (const std::string &line : lines) {
        if (line.find("SA: [128]") != std::string::npos) {
            EXPECT_NE(line.find("State: [2]"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

// ---- The NAME from LIGHTNODE_NAME

struct NameCase {
    const char *name;
    const char *text;
};

void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedName : public Citizen, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RefusedName, EndsWithStatus1BeforeTheLogIsTouched)
{
    const std::string text = GetParam().text;
    node.start({node_interface()}, NodeProcess::Stdout::capture, {"LIGHTNODE_NAME=" + text});
    const auto status = node.exit_code(kLongWait);
    ASSERT_TRUE(status) << "the node did not end of its own";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(node.err().find("LIGHTNODE_NAME"), std::string::npos) << node.err();
    EXPECT_NE(node.err().find("\"" + text + "\""), std::string::npos) << node.err();
    EXPECT_EQ(count_of(node.err(), "\n"), 1) << node.err();
    EXPECT_FALSE(std::filesystem::exists(kFrameLog)) << "the frame log was created";
    EXPECT_TRUE(node_frames(0, [](const BusFrame &) { return true; }).empty())
        << describe(bus->frames());
}

INSTANTIATE_TEST_SUITE_P(Texts, RefusedName,
                         ::testing::Values(NameCase{"Empty", ""}, NameCase{"PrefixOnly", "0x"},
                                           NameCase{"TooShort", "110409000C02004"},
                                           NameCase{"TooLong", "110409000C0200400"},
                                           NameCase{"TooLongAfterPrefix", "0x110409000C0200400"},
                                           NameCase{"NotHex", "110409000C02004G"},
                                           NameCase{"Signed", "+10409000C020040"},
                                           NameCase{"Spaced", " 110409000C020040"},
                                           NameCase{"Trailing", "110409000C020040 "},
                                           NameCase{"DoublePrefix", "0x0x10409000C020040"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Citizen, ARefusedNameLeavesAnExistingLogAsItWas)
{
    const std::string earlier =
        "Fri Dec 18 10:00:00 2026\n [CAN]: ID:18FEF121 DATA:0000000000000000\n";
    write_file(kFrameLog, earlier);
    node.start({node_interface()}, NodeProcess::Stdout::capture,
               {"LIGHTNODE_NAME=110409000C02004"});
    EXPECT_EQ(node.exit_code(kLongWait), 1);
    EXPECT_EQ(read_file(kFrameLog), earlier);
}

class GivenName : public Citizen, public ::testing::WithParamInterface<NameCase> {};

TEST_P(GivenName, IsTheNameItClaimsWith)
{
    node.start({node_interface()}, NodeProcess::Stdout::capture,
               {std::string("LIGHTNODE_NAME=") + GetParam().text});
    const std::size_t claim = expect_frame(0, is_node_claim, "claim");
    EXPECT_EQ(bus->at(claim).frame.can_id, CAN_EFF_FLAG | 0x18EEFF7FU);
    EXPECT_EQ(name_of(bus->at(claim).frame), 0x110409010C020041ULL) << describe(bus->at(claim));
    // And the contest rules use it: the default NAME is lower, so the node gives 127 up.
    expect_frame(claim, is_lighting_data, "Lighting Data");
    const std::size_t from = bus->size();
    send(claim_frame(kStartAddress, kNodeName));
    const std::size_t moved = expect_frame(from, is_node_claim, "claim after losing 127");
    EXPECT_EQ(source_of(bus->at(moved)), 128);
    EXPECT_EQ(name_of(bus->at(moved).frame), 0x110409010C020041ULL);
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, GivenName,
                         ::testing::Values(NameCase{"Digits", "110409010C020041"},
                                           NameCase{"Prefix", "0x110409010C020041"},
                                           NameCase{"UpperPrefixLowerDigits",
                                                    "0X110409010c020041"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Two real nodes on one bus

struct TwoNodesCase {
    const char *name;
    std::vector<std::string> first_env;  // the node started first
    std::vector<std::string> second_env; // started once the first runs
    std::uint64_t first_name;
    std::uint64_t second_name;
};

void PrintTo(const TwoNodesCase &c, std::ostream *os)
{
    *os << c.name;
}

class TwoNodes : public Citizen, public ::testing::WithParamInterface<TwoNodesCase> {
protected:
    // Both nodes log to the same /tmp/program_c.txt: the log is not looked at here. The second
    // runs on the peers' interface: on the controllers the two hear each other over the bus.
    NodeProcess second;
    void TearDown() override
    {
        second.stop();
        Citizen::TearDown();
    }
};

TEST_P(TwoNodes, TheLowerNameKeeps127AndTheOtherMovesTo128)
{
    const TwoNodesCase &c = GetParam();
    const std::uint64_t lower = std::min(c.first_name, c.second_name);
    const std::uint64_t higher = std::max(c.first_name, c.second_name);
    const auto claims_with = [](std::uint64_t name) {
        return [name](const BusFrame &f) { return is_node_claim(f) && name_of(f.frame) == name; };
    };

    node.start({node_interface()}, NodeProcess::Stdout::capture, c.first_env);
    const std::size_t first_claim = expect_frame(0, claims_with(c.first_name), "first claim");
    expect_frame(first_claim, is_lighting_data, "Lighting Data of the first node");
    second.start({peer_interface()}, NodeProcess::Stdout::capture, c.second_env);
    const std::size_t moved = expect_frame(
        first_claim,
        [&](const BusFrame &f) { return claims_with(higher)(f) && source_of(f) == 128; },
        "claim of the higher NAME from 128");
    expect_frame(
        moved, [](const BusFrame &f) { return is_lighting_data_from(f, 128); },
        "Lighting Data from 128");
    expect_frame(
        moved, [](const BusFrame &f) { return is_lighting_data_from(f, 127); },
        "Lighting Data from 127");
    pause_ms(500);

    for (const BusFrame &f : node_frames(0, claims_with(lower)))
        EXPECT_EQ(source_of(f), kStartAddress)
            << "the lower NAME never leaves 127: " << describe(f);
    for (const BusFrame &f : node_frames(moved, claims_with(higher)))
        EXPECT_EQ(source_of(f), 128) << describe(f);
    const auto after = node_frames(moved + 1, [](const BusFrame &) { return true; });
    for (const BusFrame &f : after)
        EXPECT_TRUE(is_lighting_data(f) || is_dm1_without_dtc(f))
            << "only Lighting Data and DM1 once settled: " << describe(f);

    const NodeProcess &low = c.first_name == lower ? node : second;
    const NodeProcess &high = c.first_name == lower ? second : node;
    const auto last_status = [](const NodeProcess &p) {
        const auto lines = status_lines(p.out());
        return lines.empty() ? std::string() : lines.back();
    };
    EXPECT_EQ(last_status(low), status_line({}, 2, 127));
    EXPECT_EQ(last_status(high), status_line({}, 2, 128));
    EXPECT_EQ(second.end_with(SIGTERM, kLongWait), 0);
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, TwoNodes,
                         ::testing::Values(TwoNodesCase{"DefaultFirstThenHigher",
                                                        {},
                                                        {"LIGHTNODE_NAME=110409010C020040"},
                                                        kNodeName,
                                                        0x110409010C020040ULL},
                                           TwoNodesCase{"HigherFirstThenDefault",
                                                        {"LIGHTNODE_NAME=110409010C020040"},
                                                        {},
                                                        0x110409010C020040ULL,
                                                        kNodeName},
                                           TwoNodesCase{"DefaultFirstThenLower",
                                                        {},
                                                        {"LIGHTNODE_NAME=0x110409000C02003F"},
                                                        kNodeName,
                                                        0x110409000C02003FULL}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace systest
