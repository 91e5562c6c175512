// The node and a service tool: the kernel's own J1939 stack (a CAN_J1939 socket at a static
// address) requests DM1, DM2 and the identifications and receives them whole through its own
// reassembly of BAM and RTS/CTS, clears DTCs with DM3 and commands the node to a new address
// by RTS/CTS and by BAM. A LED whose duty cannot be written shows as a DTC.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_peer.h"
#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kTpCmRts = 16;
constexpr std::uint8_t kTpCmEoma = 19;
constexpr std::uint8_t kTpCmBam = 32;
constexpr const char *kSerial = "SN-TEST-42";

const Bytes kNoDtc = {0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};

Bytes text_bytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

std::uint8_t pf_of(const BusFrame &f)
{
    return static_cast<std::uint8_t>(f.frame.can_id >> 16);
}

std::uint8_t ps_of(const BusFrame &f)
{
    return static_cast<std::uint8_t>(f.frame.can_id >> 8);
}

// A TP.CM with `control` from `source` to `destination` for `pgn`.
bool is_tp_cm(const BusFrame &f, std::uint8_t source, std::uint8_t destination,
              std::uint8_t control, std::uint32_t pgn)
{
    return pf_of(f) == 0xEC && source_of(f) == source && ps_of(f) == destination &&
           f.frame.data[0] == control &&
           (f.frame.data[5] | f.frame.data[6] << 8 | f.frame.data[7] << 16) ==
               static_cast<int>(pgn);
}

class ServiceTool : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        setenv("LIGHTNODE_SERIAL", kSerial, 1);
    }
    void TearDown() override
    {
        unsetenv("LIGHTNODE_SERIAL");
        NodeTest::TearDown();
    }

    // The next message of `pgn` the peer receives from the node; fails when none comes.
    J1939Message expect_message(KernelPeer &peer, std::uint32_t pgn, const std::string &what)
    {
        for (;;) {
            auto m = peer.receive_pgn(pgn, kLongWait);
            if (!m)
                throw std::runtime_error("the tool received no " + what);
            if (m->source == source_) {
                // What the tool got, for the record of a run.
                std::printf("tool received %s\n", describe_message(*m).c_str());
                return *m;
            }
        }
    }

    std::uint8_t source_ = kStartAddress;
};

// ---- Identification: a Request to all is answered to all (BAM), one to the node to the
// requester (RTS/CTS).

struct IdentificationCase {
    const char *name;
    std::uint32_t pgn;
    std::uint8_t destination;
};

void PrintTo(const IdentificationCase &c, std::ostream *os)
{
    *os << c.name;
}

class Identification : public ServiceTool,
                       public ::testing::WithParamInterface<IdentificationCase> {};

TEST_P(Identification, ArrivesWholeByTheTransportProtocol)
{
    const IdentificationCase &c = GetParam();
    KernelPeer peer(interface_, kPeerAddress);
    start_node();
    wait_running();
    peer.drain();
    const std::size_t from = bus->size();
    peer.request(c.destination, c.pgn);
    const J1939Message m = expect_message(peer, c.pgn, "identification");
    SCOPED_TRACE(describe_message(m));

    const Bytes expected =
        c.pgn == kPgnSoftwareId
            ? text_bytes(std::string("\x01") + "lightnode " + LIGHTNODE_VERSION + "*")
            : text_bytes(std::string("LN-0001*") + kSerial + "*body*lighting*lightnode*");
    EXPECT_EQ(m.data, expected);
    const bool to_all = c.destination == kGlobal;
    EXPECT_EQ(m.destination, to_all ? kGlobal : kPeerAddress);
    // How it went: announced as BAM to all, or as RTS to the tool and acknowledged by it.
    const auto announced = node_frames(from, [&](const BusFrame &f) {
        return is_tp_cm(f, kStartAddress, to_all ? kGlobal : kPeerAddress,
                        to_all ? kTpCmBam : kTpCmRts, c.pgn);
    });
    EXPECT_EQ(announced.size(), 1U) << describe(bus->frames(from));
    if (!to_all)
        expect_frame(
            from,
            [&](const BusFrame &f) {
                return is_tp_cm(f, kPeerAddress, kStartAddress, kTpCmEoma, c.pgn);
            },
            "the tool's EOMA");
}

INSTANTIATE_TEST_SUITE_P(
    ByPgnAndDestination, Identification,
    ::testing::Values(IdentificationCase{"SoftwareToAll", kPgnSoftwareId, kGlobal},
                      IdentificationCase{"SoftwareTo127", kPgnSoftwareId, kStartAddress},
                      IdentificationCase{"EcuToAll", kPgnEcuId, kGlobal},
                      IdentificationCase{"EcuTo127", kPgnEcuId, kStartAddress}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Trouble codes

TEST_F(ServiceTool, Dm1ComesOnceASecondAndSaysNoDtc)
{
    KernelPeer peer(interface_, kPeerAddress);
    start_node();
    wait_running();
    peer.drain();
    for (int n = 0; n < 2; n++) {
        const J1939Message m = expect_message(peer, kPgnDm1, "DM1");
        EXPECT_EQ(m.data, kNoDtc) << describe_message(m);
        EXPECT_EQ(m.priority, 6);
    }
    const auto dm1 = node_frames(first_claim, [](const BusFrame &f) {
        return (f.frame.can_id & 0x03FFFFFFU) == 0x00FECA00U + kStartAddress;
    });
    ASSERT_GE(dm1.size(), 2U);
    // Paced from the reading of the pass that sent the last one; the write after the reading
    // may wait in a VM that shares its host's processors (25 ms seen), hence the 50 ms.
    for (std::size_t i = 1; i < dm1.size(); i++)
        EXPECT_GE(dm1[i].time_us - dm1[i - 1].time_us, 950'000) << "DM1 more than once a second";
}

// The PWM files read-only from the start: no LED can be driven, four DTCs, DM1 by BAM.
TEST_F(ServiceTool, FourLedsThatCannotBeDrivenGoAsDm1ByBam)
{
    struct ReadOnly {
        ReadOnly() { shell("mount -o remount,ro /sys/devices/platform"); }
        ~ReadOnly() { shell_status("mount -o remount,rw /sys/devices/platform"); }
    } read_only;
    KernelPeer peer(interface_, kPeerAddress);
    start_node();
    wait_running();
    const J1939Message m = expect_message(peer, kPgnDm1, "DM1");
    EXPECT_EQ(m.data, (Bytes{0x04, 0xFF, 0x00, 0xF0, 0xFF, 1, 0x01, 0xF0, 0xFF, 1, 0x02, 0xF0, 0xFF,
                             1, 0x03, 0xF0, 0xFF, 1}))
        << describe_message(m);
    EXPECT_EQ(m.destination, kGlobal);
    EXPECT_FALSE(node_frames(first_claim, [](const BusFrame &f) {
                     return is_tp_cm(f, kStartAddress, kGlobal, kTpCmBam, kPgnDm1);
                 }).empty());
}

// LED2's duty file emptied on a full file system: the node's next duty write for it finds no
// room (ENOSPC) until the filler goes.
TEST_F(ServiceTool, UnwritableLedIsADtcUntilItIsWritableAgainThenDm2AndDm3)
{
    KernelPeer peer(interface_, kPeerAddress);
    start_node();
    wait_running();
    settle();
    const std::string filler = "/sys/devices/platform/filler";
    struct Room {
        std::string filler;
        ~Room()
        {
            shell_status("rm -f " + filler);
            shell_status("mount -o remount,size=50% /sys/devices/platform");
        }
    } room{filler};
    // Emptied first: the page it gives back is filled too.
    shell(": > " + led_channels()[1].duty_cycle);
    shell("mount -o remount,size=1m /sys/devices/platform");
    shell_status("dd if=/dev/zero of=" + filler + " bs=4k 2>/dev/null");
    peer.drain();
    const std::size_t from = bus->size();
    send(ccvs_frame(1, 0)); // lamps on: every duty is written
    const std::size_t dm1 = expect_frame(
        from,
        [](const BusFrame &f) {
            return (f.frame.can_id & 0x03FFFFFFU) == 0x00FECA00U + kStartAddress;
        },
        "DM1 after the lamps went on");
    const BusFrame first = bus->at(dm1);
    EXPECT_EQ(Bytes(first.frame.data, first.frame.data + 8),
              (Bytes{0x04, 0xFF, 0x01, 0xF0, 0xFF, 1, 0xFF, 0xFF}))
        << "the first DM1 after the failed write carries LED2's DTC: "
        << describe(bus->frames(from));

    shell("rm -f " + filler);
    peer.drain();
    J1939Message m = expect_message(peer, kPgnDm1, "DM1 once LED2 is written again");
    EXPECT_EQ(m.data, kNoDtc) << describe_message(m);
    EXPECT_EQ(led_on(2), true);

    peer.request(kStartAddress, kPgnDm2);
    m = expect_message(peer, kPgnDm2, "DM2");
    EXPECT_EQ(m.data, (Bytes{0x00, 0xFF, 0x01, 0xF0, 0xFF, 1, 0xFF, 0xFF})) << describe_message(m);

    peer.request(kStartAddress, kPgnDm3);
    m = expect_message(peer, kPgnAcknowledgment, "Acknowledgment of DM3");
    EXPECT_EQ(m.data, (Bytes{0x00, 0xFF, 0xFF, 0xFF, kPeerAddress, 0xCC, 0xFE, 0x00}))
        << describe_message(m);
    peer.request(kGlobal, kPgnDm2);
    m = expect_message(peer, kPgnDm2, "DM2 after DM3");
    EXPECT_EQ(m.data, kNoDtc) << describe_message(m);
}

// ---- Commanded Address, by RTS/CTS to the node and by BAM to all

struct CommandCase {
    const char *name;
    std::uint8_t destination;
    std::uint64_t name_commanded;
    std::uint8_t address;
};

void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandedAddress : public ServiceTool, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandedAddress, MovesTheNodeOnlyForItsName)
{
    const CommandCase &c = GetParam();
    KernelPeer peer(interface_, kPeerAddress);
    start_node();
    wait_running();
    const auto name = name_bytes(c.name_commanded);
    Bytes message(name.begin(), name.end());
    message.push_back(c.address);
    const std::size_t from = bus->size();
    peer.send(c.destination, kPgnCommandedAddress, message);

    const bool ours = c.name_commanded == kNodeName;
    if (ours) {
        const std::size_t claim = expect_frame(
            from, [&](const BusFrame &f) { return is_node_claim_from(f, c.address); },
            "claim of the commanded address");
        const std::size_t data = expect_frame(
            claim, [&](const BusFrame &f) { return is_lighting_data_from(f, c.address); },
            "Lighting Data from the commanded address");
        EXPECT_GT(bus->at(data).time_us - bus->at(claim).time_us, 250'000)
            << "the pause after a move";
        EXPECT_TRUE(node_frames(data, [](const BusFrame &f) {
                        return source_of(f) == kStartAddress && is_lighting_data(f);
                    }).empty());
        source_ = c.address;
        peer.request(c.address, kPgnSoftwareId);
        EXPECT_FALSE(expect_message(peer, kPgnSoftwareId, "identification from the new address")
                         .data.empty());
        return;
    }
    // The whole message went across: its last packet, or the node's EOMA.
    expect_frame(
        from,
        [&](const BusFrame &f) {
            return c.destination == kGlobal
                       ? pf_of(f) == 0xEB && source_of(f) == kPeerAddress && f.frame.data[0] == 2
                       : is_tp_cm(f, kStartAddress, kPeerAddress, kTpCmEoma, kPgnCommandedAddress);
        },
        "the end of the Commanded Address");
    sync();
    EXPECT_TRUE(node_frames(from,
                            [&](const BusFrame &f) {
                                return is_node_claim(f) && source_of(f) != kStartAddress;
                            })
                    .empty())
        << describe(bus->frames(from));
    const std::size_t data = expect_frame(bus->size(), is_lighting_data, "Lighting Data");
    EXPECT_EQ(source_of(bus->at(data)), kStartAddress);
}

INSTANTIATE_TEST_SUITE_P(
    ByTransport, CommandedAddress,
    ::testing::Values(CommandCase{"OursByRtsCts", kStartAddress, kNodeName, 0x40},
                      CommandCase{"OursByBam", kGlobal, kNodeName, 0x05},
                      CommandCase{"AnotherNameByRtsCts", kStartAddress, kNodeName + 1, 0x40},
                      CommandCase{"AnotherNameByBam", kGlobal, kNodeName - 1, 0x05}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace systest
