// Fault tests: the real node inside the VM, while things go wrong around it. The node runs on
// node_interface() and the test's peers on peer_interface(): vcan0 for both, or two controllers.
//
// Each test starts its own node and stops it with SIGTERM at the end (exit status 0), except
// where the fault itself ends the node. Run as root inside tools/vm/run-in-vm.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "bus.h"
#include "frame_log.h"
#include "j1939_peer.h"
#include "leds.h"
#include "node_fixture.h"
#include "node_process.h"

namespace faults {
namespace {

using namespace systest;
using namespace std::chrono_literals;

// `command` with each IFACE in it replaced by the node's interface.
std::string on_node_interface(std::string command)
{
    const std::string iface = node_interface();
    for (std::size_t at = command.find("IFACE"); at != std::string::npos;
         at = command.find("IFACE", at + iface.size()))
        command.replace(at, 5, iface);
    return command;
}

constexpr const char *REFUSED =
    "lightnode: CAN transmit refused: No buffer space available; holding claims, dropping "
    "Lighting Data\n";
constexpr const char *RESUMED = "lightnode: CAN transmit resumed\n";

// 8 bit/s with room for one frame: the first write goes out, the second waits in the queue
// (on vcan local receivers see it at once) and every later one is refused with ENOBUFS for
// about 16 s. On a controller this qdisc takes the place of its queue of 10, which qemu's
// emulated controller never fills (see ControllerQueueFullFromTheStartReportedOnce).
const std::string TINY_QUEUE =
    on_node_interface("tc qdisc replace dev IFACE root tbf rate 8bit burst 16 limit 16");
// Drains that queue by changing its rate, not by deleting it: while one qdisc takes the place of
// another, the device's noop qdisc drops frames and reports success (NET_XMIT_CN), which loses a
// held claim written in that moment (seen on the controllers, about one run in eight).
const std::string OPEN_QUEUE =
    on_node_interface("tc qdisc replace dev IFACE root tbf rate 10mbit burst 1600 limit 16000");
const std::string NO_QUEUE = on_node_interface("tc qdisc del dev IFACE root 2>/dev/null");

const can_frame CCVS_LAMPS_ON = make_frame(0x98FEF121, {0, 0, 0x01, 0, 0x04}, 8);

bool claim_from_127(const BusFrame &f)
{
    return is_node_claim_from(f, 127);
}
bool lighting_data_from_127(const BusFrame &f)
{
    return is_lighting_data_from(f, 127);
}

// The node on IFACE, its standard output to /dev/null: the status line of every pass goes
// nowhere that could hold it up.
void start(NodeProcess &node)
{
    node.start({node_interface()}, NodeProcess::Stdout::discard);
}

// SIGTERM, and the exit status.
std::optional<int> stop(NodeProcess &node)
{
    return node.end_with(SIGTERM, 10s);
}

// Starts the node and waits until it runs: Lighting Data from 127 on the bus. The bus must
// already be open so that the first claim is seen. Returns where the frames after that
// Lighting Data begin.
std::size_t start_running(NodeProcess &node, const Bus &bus)
{
    start(node);
    const auto claim = bus.wait_for(0, claim_from_127, 10s);
    if (!claim) {
        ADD_FAILURE() << "no first claim; stderr: " << node.err();
        return bus.size();
    }
    const auto data = bus.wait_for(*claim + 1, lighting_data_from_127, 10s);
    if (!data) {
        ADD_FAILURE() << "no Lighting Data; stderr: " << node.err();
        return bus.size();
    }
    return *data + 1;
}

// Fills the tiny queue from our side so that the node's next write is refused; `bus` is on the
// node's interface.
void stuff_queue(Bus &bus)
{
    const can_frame junk = make_frame(0x98FF0000, {}, 8);
    bus.try_send(junk);
    bus.try_send(junk);
    errno = 0;
    ASSERT_FALSE(bus.try_send(junk)) << "the queue still takes frames";
    ASSERT_EQ(errno, ENOBUFS) << std::strerror(errno);
}

class TransmitRefusal : public ::testing::Test {
protected:
    void TearDown() override { shell_status(NO_QUEUE); }
    // A socket on the node's interface, for filling its queue: the peers' own where that is
    // the same interface.
    Bus &node_side(Bus &peers)
    {
        if (!on_controllers())
            return peers;
        if (!node_side_)
            node_side_ = std::make_unique<Bus>(node_interface());
        return *node_side_;
    }

private:
    std::unique_ptr<Bus> node_side_;
};

TEST_F(TransmitRefusal, FirstClaimHeldUntilTheQueueDrainsThenEachEpisodeReportedOnce)
{
    ASSERT_EQ(shell_status(TINY_QUEUE), 0);
    Bus bus(peer_interface());
    stuff_queue(node_side(bus));

    NodeProcess node;
    start(node);
    // Long enough for the claim timer (250 ms) and several refused Lighting Data frames and
    // claim retries, each of which could give a line too many.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(node.running()) << node.err();
    EXPECT_TRUE(node.wait_stderr_contains(REFUSED, kLongWait)) << node.err();
    EXPECT_EQ(count_of(node.err(), REFUSED), 1) << node.err();
    EXPECT_EQ(count_of(node.err(), RESUMED), 0) << node.err();
    std::size_t from = bus.size(); // past our own stuffing, as other receivers see it

    ASSERT_EQ(shell_status(OPEN_QUEUE), 0);
    const auto first_at = bus.wait_for(
        from, [](const BusFrame &f) { return claim_from_127(f) || lighting_data_from_127(f); }, 5s);
    ASSERT_TRUE(first_at) << "nothing from the node once the queue drained";
    const can_frame first = bus.at(*first_at).frame;
    EXPECT_TRUE(is_node_claim_from(bus.at(*first_at), 127))
        << "the held claim should go out first, got " << std::hex << first.can_id;
    EXPECT_EQ(name_of(first), kNodeName);
    ASSERT_TRUE(bus.wait_for(*first_at + 1, lighting_data_from_127, 5s))
        << "Lighting Data did not resume";
    EXPECT_EQ(count_of(node.err(), RESUMED), 1) << node.err();

    // A second episode while running: once more each, and the node runs on.
    ASSERT_EQ(shell_status(TINY_QUEUE), 0);
    stuff_queue(node_side(bus));
    std::this_thread::sleep_for(1000ms); // time for a line too many
    ASSERT_TRUE(node.running()) << node.err();
    EXPECT_TRUE(wait_until([&] { return count_of(node.err(), REFUSED) >= 2; })) << node.err();
    EXPECT_EQ(count_of(node.err(), REFUSED), 2) << node.err();
    ASSERT_EQ(shell_status(OPEN_QUEUE), 0);
    from = bus.size();
    ASSERT_TRUE(bus.wait_for(from, lighting_data_from_127, 5s))
        << "Lighting Data did not resume after the second episode";
    std::this_thread::sleep_for(200ms); // time for a line too many
    EXPECT_TRUE(wait_until([&] { return count_of(node.err(), RESUMED) >= 2; })) << node.err();
    EXPECT_EQ(count_of(node.err(), RESUMED), 2) << node.err();
    EXPECT_EQ(count_of(node.err(), "\n"), 4) << "only the four episode lines: " << node.err();

    EXPECT_EQ(stop(node), 0);
}

// A controller's own queue (txqueuelen 10) fills when nothing takes its frames off the bus, as
// on a bus where no other node acknowledges them: the node must hold on, report it once and
// still end cleanly. Frames stay in that queue until the bus recovers, so this test cannot
// empty it again; the qdisc test above covers the way back.
TEST_F(TransmitRefusal, ControllerQueueFullFromTheStartReportedOnce)
{
    if (!on_controllers())
        GTEST_SKIP() << "vcan has no transmit queue of its own: the qdisc test covers refusals";
    Bus stuffer(node_interface());
    const can_frame junk = make_frame(0x98FF0000, {}, 8);
    int sent = 0;
    errno = 0;
    while (sent < 100 && stuffer.try_send(junk))
        ++sent;
    if (sent == 100) {
        RecordProperty("controller_queue", "never full");
        GTEST_SKIP() << "the controller took " << sent
                     << " frames at once and its queue never refused one (an emulated bus "
                        "sends each frame the moment it is written): the qdisc test covers "
                        "refusals here";
    }
    ASSERT_EQ(errno, ENOBUFS) << std::strerror(errno);
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(stuffer.try_send(junk)) << "the queue drained: the bus takes frames after all";

    NodeProcess node;
    start(node);
    std::this_thread::sleep_for(1500ms); // time for a line too many
    ASSERT_TRUE(node.running()) << node.err();
    EXPECT_TRUE(node.wait_stderr_contains(REFUSED, kLongWait)) << node.err();
    EXPECT_EQ(count_of(node.err(), REFUSED), 1) << node.err();
    EXPECT_EQ(stop(node), 0);
}

// /tmp full: the lamps and the bus must not care.
struct FullTmpCase {
    const char *name;
    const char *mount_options;
    const char *fill; // shell command that uses up the space
    bool log_opens;
};

class FullTmp : public ::testing::TestWithParam<FullTmpCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(shell_status(std::string("mount -t tmpfs -o ") + GetParam().mount_options +
                               " lightnode-full /tmp"),
                  0);
        shell_status(GetParam().fill);
    }
    void TearDown() override { shell_status("umount /tmp"); }
};

TEST_P(FullTmp, LampsAndBusKeepWorking)
{
    Bus bus(peer_interface());
    NodeProcess node;
    start_running(node, bus);

    ASSERT_TRUE(bus.try_send(CCVS_LAMPS_ON));
    std::this_thread::sleep_for(1500ms); // past the flash
    for (int channel = 1; channel <= 4; channel++) {
        EXPECT_TRUE(wait_until([&] { return led_on(channel) == true; }))
            << "LED" << channel << " on";
    }
    const auto data = bus.wait_for(bus.size(), lighting_data_from_127, 2s);
    ASSERT_TRUE(data);
    for (int i = 1; i < 8; i += 2)
        EXPECT_EQ(bus.at(*data).frame.data[i], 0xFF) << "lamp byte " << i;

    // Enough entries that the log stream's buffer has to be written out, and fails.
    for (int i = 0; i < 400; i++) {
        ASSERT_TRUE(bus.try_send(make_frame(0x98FF0100, {static_cast<std::uint8_t>(i)}, 8)));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(bus.try_send(make_frame(0x98EAFF21, {0x00, 0xEE, 0x00}, 3)));
    EXPECT_TRUE(bus.wait_for(*data + 1, claim_from_127, 5s)) << "no answer to a Request";
    ASSERT_TRUE(node.running()) << node.err();
    for (int channel = 1; channel <= 4; channel++)
        EXPECT_EQ(led_on(channel), true) << "LED" << channel;

    const std::string reason = "lightnode: frame log /tmp/program_c.txt: No space left on device; "
                               "running without it\n";
    EXPECT_EQ(count_of(node.err(), reason), GetParam().log_opens ? 0 : 1) << node.err();
    EXPECT_EQ(stop(node), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FullTmp,
    ::testing::Values(FullTmpCase{"NoRoomForEntries", "size=64k",
                                  "dd if=/dev/zero of=/tmp/fill bs=4096 2>/dev/null", true},
                      FullTmpCase{"NoRoomForTheLog", "size=64k,nr_inodes=16",
                                  "i=0; while touch /tmp/f$i 2>/dev/null; do i=$((i+1)); done",
                                  false}),
    [](const auto &info) { return std::string(info.param.name); });

// SIGALRM, again and again, while frames pour in: each one cuts a wait short, none may cost a
// frame.
TEST(SignalStorm, EveryFrameStillLogged)
{
    Bus bus(peer_interface());
    NodeProcess node;
    std::size_t from = start_running(node, bus);

    std::atomic<bool> storming{true};
    std::atomic<long> alarms{0};
    std::thread storm([&] {
        while (storming) {
            kill(node.pid(), SIGALRM);
            alarms++;
            usleep(100);
        }
    });
    // Batches well within the socket's receive queue, each closed by a Request whose answer
    // shows that the node has read everything before it: a frame may be lost only to the
    // signals, never to a guest that the host happens to slow down.
    constexpr int BATCHES = 20, PER_BATCH = 100, FRAMES = BATCHES * PER_BATCH;
    const can_frame request = make_frame(0x98EAFF21, {0x00, 0xEE, 0x00}, 3);
    for (int b = 0; b < BATCHES; b++) {
        for (int i = 0; i < PER_BATCH; i++) {
            const int n = b * PER_BATCH + i;
            ASSERT_TRUE(bus.try_send(make_frame(
                0x98FF0203, {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, 8)));
        }
        ASSERT_TRUE(bus.try_send(request));
        const auto answer = bus.wait_for(from, claim_from_127, 10s);
        ASSERT_TRUE(answer) << "no answer to the Request after batch " << b;
        from = *answer + 1;
    }
    std::this_thread::sleep_for(500ms);
    storming = false;
    storm.join();

    ASSERT_TRUE(node.running()) << node.err();
    EXPECT_GT(alarms.load(), 1000) << "the storm was too weak to mean anything";
    RecordProperty("alarms", std::to_string(alarms.load()));
    std::printf("%ld SIGALRM during %d frames\n", alarms.load(), FRAMES);
    EXPECT_EQ(stop(node), 0);
    EXPECT_EQ(count_log_lines("ID:18FF0203 "), FRAMES);
    EXPECT_EQ(count_log_lines("ID:18EAFF21 "), BATCHES);
    EXPECT_EQ(node.err(), "");
}

// The interface goes away under the running node. The socket then holds a pending error, so
// the node's next read fails (or, when it is writing Lighting Data at that moment, the write
// does) and the node ends with status 1: it does not spin and does not hang.
struct GoneCase {
    const char *name;
    const char *take_away;
    const char *bring_back;
    std::vector<std::string> error_texts; // what the socket may report first
    bool deletes;                         // the interface, which only vcan can have made again
};

class InterfaceGone : public ::testing::TestWithParam<GoneCase> {
protected:
    void SetUp() override
    {
        if (on_controllers() && GetParam().deletes)
            GTEST_SKIP() << "a controller's interface cannot be deleted and made again by the "
                            "test; the vcan run covers this case";
    }
    void TearDown() override { shell_status(on_node_interface(GetParam().bring_back)); }
};

TEST_P(InterfaceGone, NodeReportsAndEnds)
{
    Bus bus(peer_interface());
    NodeProcess node;
    start_running(node, bus);

    ASSERT_EQ(shell_status(on_node_interface(GetParam().take_away)), 0);
    const auto status = node.exit_code(10s);
    ASSERT_TRUE(status) << "the node did not end; stderr: " << node.err();
    EXPECT_EQ(*status, 1);
    const std::string err = node.err();
    bool expected = false;
    for (const auto &text : GetParam().error_texts) {
        expected = expected || err == "CAN read: " + text + "\n" ||
                   err == "lightnode: could not sent initial request: " + text + "\n";
    }
    EXPECT_TRUE(expected) << "stderr: " << err;
    RecordProperty("stderr", err);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InterfaceGone,
    ::testing::Values(
        GoneCase{
            "Down", "ip link set IFACE down", "ip link set IFACE up", {"Network is down"}, false},
        // Unregistering takes the interface down first; a node that has not
        // read yet finds the later "no such device" instead.
        GoneCase{"Deleted",
                 "ip link del IFACE",
                 "ip link add dev IFACE type vcan 2>/dev/null; ip link set IFACE up",
                 {"Network is down", "No such device"},
                 true}),
    [](const auto &info) { return std::string(info.param.name); });

// Every identifier form and length code, on the real bus. `claims`: how many claims the rules
// answer the frame with; nothing else may change: the node keeps 127, the lamps stay off.
struct Hostile {
    const char *what;
    can_frame frame;
    int claims;
};

const std::vector<std::uint8_t> LAMPS_ON_DATA = {0, 0, 0x01, 0, 0x04};
const std::vector<std::uint8_t> HAZARD_DATA = {0, 0xE0};
// NAMEs least significant byte first: ours is 0x110409000C020040.
const std::vector<std::uint8_t> OWN_NAME = {0x40, 0x00, 0x02, 0x0C, 0x00, 0x09, 0x04, 0x11};
const std::vector<std::uint8_t> HIGHER_NAME = {0x41, 0x00, 0x02, 0x0C, 0x00, 0x09, 0x04, 0x11};
const std::vector<std::uint8_t> LOWER_NAME = {0x3F, 0x00, 0x02, 0x0C, 0x00, 0x09, 0x04, 0x11};
const std::vector<std::uint8_t> CLAIM_PGN = {0x00, 0xEE, 0x00}; // Address Claimed, 60928
const std::vector<std::uint8_t> ALL_FF = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::vector<Hostile> hostile_frames()
{
    std::vector<Hostile> v = {
        {"standard 0x000", make_frame(0x000, ALL_FF, 8), 0},
        {"standard 0x7FF", make_frame(0x7FF, ALL_FF, 8), 0},
        {"standard 0x0EE", make_frame(0x0EE, {}, 8), 0},
        {"standard remote", make_frame(0x7FF | CAN_RTR_FLAG, {}, 0), 0},
        {"extended remote CCVS, no data", make_frame(0x98FEF121 | CAN_RTR_FLAG, {}, 0), 0},
        // A remote frame carries no data: nothing in it is read.
        {"extended remote Request to all", make_frame(0x98EAFF21 | CAN_RTR_FLAG, {}, 3), 0},
        {"extended remote claim for 127", make_frame(0x98EEFF7F | CAN_RTR_FLAG, {}, 8), 0},
        {"extended remote OEL", make_frame(0x98FDCC21 | CAN_RTR_FLAG, HAZARD_DATA, 8), 0},
        {"CCVS lamps on with DP", make_frame(0x99FEF121, LAMPS_ON_DATA, 8), 0},
        {"CCVS lamps on with EDP", make_frame(0x9AFEF121, LAMPS_ON_DATA, 8), 0},
        {"OEL hazard with EDP and DP", make_frame(0x9BFDCC21, HAZARD_DATA, 8), 0},
        // Not an Address Claimed (PGN 126464), but from our address: another node sends from
        // it, and our claim goes out again (the Requests from 127 below come within the second).
        {"claim for 127, NAME 0, with DP", make_frame(0x99EEFF7F, {}, 8), 1},
        {"Request to all with DP", make_frame(0x99EAFF21, {}, 3), 0},
        {"PF 239 (PDU1 edge)", make_frame(0x98EFFF21, ALL_FF, 8), 0},
        {"PF 240 (PDU2 edge)", make_frame(0x98F0FF21, ALL_FF, 8), 0},
        {"PF 255 PS 255", make_frame(0x9FFFFFFF, ALL_FF, 8), 0},
        {"claim from 0x21 to 0, NAME 0", make_frame(0x98EE0021, {}, 8), 0},
        {"claim from 200, NAME 0", make_frame(0x98EEFFC8, {}, 8), 0},
        {"claim from 254, NAME 0", make_frame(0x98EEFFFE, {}, 8), 0},
        {"claim from 255, NAME 0", make_frame(0x98EEFFFF, {}, 8), 0},
        {"Request to 0x80", make_frame(0x98EA8021, {}, 3), 0},
        {"Request for claims to 127", make_frame(0x98EA7F21, CLAIM_PGN, 3), 1},
        {"Request for claims to all", make_frame(0x98EAFF21, CLAIM_PGN, 3), 1},
        {"Request for claims from our own address to all", make_frame(0x98EAFF7F, CLAIM_PGN, 3), 1},
        {"Request for claims from our own address to us", make_frame(0x98EA7F7F, CLAIM_PGN, 3), 1},
        {"Request for PGN 0 to all", make_frame(0x98EAFF21, {}, 3), 0},
        // Another node with our NAME: reported once, never answered.
        {"claim for 127 with our NAME", make_frame(0x98EEFF7F, OWN_NAME, 8), 0},
        {"claim for 127 with our NAME, again", make_frame(0x98EEFF7F, OWN_NAME, 8), 0},
        {"claim for 127 with a higher NAME", make_frame(0x98EEFF7F, HIGHER_NAME, 8), 1},
        {"Lighting Data from another node", make_frame(0x9CFE4021, ALL_FF, 8), 0},
        // Too short for a NAME; beyond the length code, a lower NAME's last byte or zeros.
        {"claim for 127, 7 bytes", make_frame(0x98EEFF7F, LOWER_NAME, 7, 0), 0},
        {"claim for 127, no data", make_frame(0x98EEFF7F, {}, 0), 0},
        {"Request to all, 2 bytes", make_frame(0x98EAFF21, {0x00, 0xEE}, 2), 0},
        {"claim from 254 with a lower NAME", make_frame(0x98EEFFFE, LOWER_NAME, 8), 0},
        // A raw writer's identifiers without CAN_EFF_FLAG: no J1939, whatever the bits say.
        {"standard, claim bits for 127, a lower NAME", make_frame(0x18EEFF7F, LOWER_NAME, 8), 0},
        {"standard, Request bits to 127", make_frame(0x18EA7F21, {0xE5, 0xFE, 0x00}, 3), 0},
        {"standard, Request bits for claims", make_frame(0x18EAFF21, CLAIM_PGN, 3), 0},
        {"standard, CCVS bits, lamps on", make_frame(0x18FEF121, LAMPS_ON_DATA, 8), 0},
    };
    for (std::uint8_t len = 0; len <= 8; len++) {
        v.push_back({"CCVS, lights switch 0", make_frame(0x98FEF121, {}, len), 0});
        v.push_back({"OEL, code 0", make_frame(0x98FDCC21, {}, len), 0});
        v.push_back({"unrouted PGN", make_frame(0x98FECA21, ALL_FF, len), 0});
        v.push_back({"standard", make_frame(0x123, ALL_FF, len), 0});
    }
    return v;
}

// On the emulated controllers, the frames that they cannot carry left out (and named).
std::vector<Hostile> hostile_frames_for_this_bus()
{
    std::vector<Hostile> kept;
    for (const Hostile &h : hostile_frames()) {
        if (on_controllers() && (h.frame.can_id & CAN_RTR_FLAG) != 0 && h.frame.can_dlc > 0) {
            std::printf("left out \"%s\": %s\n", h.what, kRemoteFramesWithALength);
            continue;
        }
        if (on_controllers() && (h.frame.can_id & CAN_EFF_FLAG) == 0 &&
            (h.frame.can_id & ~CAN_SFF_MASK & CAN_EFF_MASK) != 0) {
            std::printf("left out \"%s\": a controller sends only the 11 bits of a standard "
                        "identifier\n",
                        h.what);
            continue;
        }
        kept.push_back(h);
    }
    return kept;
}

TEST(HostileFrames, NodeKeepsItsStateExceptAsTheRulesSay)
{
    Bus bus(peer_interface());
    NodeProcess node;
    start_running(node, bus);
    const std::size_t from = bus.size();

    const auto frames = hostile_frames_for_this_bus();
    int expected_claims = 0;
    for (const auto &h : frames) {
        ASSERT_TRUE(bus.try_send(h.frame)) << h.what << ": " << std::strerror(errno);
        expected_claims += h.claims;
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(2s); // time for a claim or a lamp too many
    // Lighting Data goes on at its pace: ten frames at least, however slow the VM is.
    std::size_t tenth = from;
    for (int n = 0; n < 10; n++) {
        const auto found = bus.wait_for(
            tenth, [](const BusFrame &f) { return !f.own && lighting_data_from_127(f); },
            kLongWait);
        ASSERT_TRUE(found) << "Lighting Data from 127 stopped after " << n << " frames";
        tenth = *found + 1;
    }

    int claims = 0;
    for (const auto &f : bus.frames(from)) {
        if (f.own)
            continue; // what we sent, as others received it
        if (claim_from_127(f)) {
            claims++;
            EXPECT_EQ(name_of(f.frame), kNodeName);
        } else if (lighting_data_from_127(f)) {
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(f.frame.data[i], 0) << "a lamp came on, byte " << i;
        } else if ((f.frame.can_id & CAN_EFF_MASK) == 0x18FECA7F) {
            // DM1 of every second: no LED failed, so no trouble code.
            const std::uint8_t no_dtc[8] = {0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};
            EXPECT_EQ(std::memcmp(f.frame.data, no_dtc, 8), 0) << "a trouble code";
        } else {
            ADD_FAILURE() << "unexpected frame " << std::hex << f.frame.can_id;
        }
    }
    EXPECT_EQ(claims, expected_claims);
    for (int channel = 1; channel <= 4; channel++)
        EXPECT_EQ(led_on(channel), false) << "LED" << channel;
    ASSERT_TRUE(node.running()) << node.err();
    EXPECT_EQ(node.err(), "lightnode: another node claims address 127 with this node's NAME\n");

    EXPECT_EQ(stop(node), 0);
    EXPECT_EQ(count_log_lines(" [CAN]: ID:"), static_cast<int>(frames.size()))
        << "one entry per frame";
}

} // namespace
} // namespace faults
