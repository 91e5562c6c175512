// The node on a crowded vehicle bus: lightnode_crowd plays six ECUs whose DM1 BAMs always
// overlap, the engine's EEC1 every 20 ms and an RTS/CTS exchange between two other ECUs. Through
// all of it a service tool on the kernel's J1939 stack runs its whole session, and a raw
// requester holds its answer with CTS(0): the tool's answers, DM1 and the single frames do not
// wait for it. Every frame is logged, Lighting Data keeps its pace, and the node sends no Abort.
#include <gtest/gtest.h>

#include <linux/can.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "frame_log.h"
#include "kernel_peer.h"
#include "node_fixture.h"

namespace systest {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCmRts = 16;
constexpr std::uint8_t kCmCts = 17;
constexpr std::uint8_t kCmEoma = 19;
constexpr std::uint8_t kCmBam = 32;
constexpr std::uint8_t kCmAbort = 255;
constexpr std::uint8_t kHolder = 0x22; // the raw requester that holds its answer
constexpr std::uint8_t kByBam = 0x05;  // the commanded addresses
constexpr std::uint8_t kByRtsCts = 0x40;
constexpr int kCrowdEcus = 6;

constexpr Micros kHoldUs = 6'000'000;
constexpr Micros kHoldRenewUs = 500'000;
// DM1 once a second: paced from the pass that sent the last one (a write may wait 50 ms in an
// emulated VM); the upper bound allows for the 250 ms pause after a move and emulation.
constexpr Micros kDm1LeastUs = 950'000;
constexpr Micros kDm1MostUs = 1'500'000;

const Bytes kNoDtc = {0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};

std::uint8_t pf_of(const BusFrame &f)
{
    return static_cast<std::uint8_t>(f.frame.can_id >> 16);
}

std::uint8_t ps_of(const BusFrame &f)
{
    return static_cast<std::uint8_t>(f.frame.can_id >> 8);
}

std::uint32_t cm_pgn(const BusFrame &f)
{
    return static_cast<std::uint32_t>(f.frame.data[5] | f.frame.data[6] << 8 |
                                      f.frame.data[7] << 16);
}

bool is_tp_cm(const BusFrame &f, std::uint8_t source, std::uint8_t destination,
              std::uint8_t control, std::uint32_t pgn)
{
    return pf_of(f) == 0xEC && source_of(f) == source && ps_of(f) == destination &&
           f.frame.data[0] == control && cm_pgn(f) == pgn;
}

can_frame tp_cm_frame(std::uint8_t source, std::uint8_t destination, const Bytes &first_five,
                      std::uint32_t pgn)
{
    Bytes data = first_five;
    data.push_back(static_cast<std::uint8_t>(pgn));
    data.push_back(static_cast<std::uint8_t>(pgn >> 8));
    data.push_back(static_cast<std::uint8_t>(pgn >> 16));
    return make_frame(CAN_EFF_FLAG | 0x1CEC0000U | std::uint32_t{destination} << 8 | source, data);
}

Bytes commanded_address(std::uint8_t address)
{
    const auto name = name_bytes(kNodeName);
    Bytes message(name.begin(), name.end());
    message.push_back(address);
    return message;
}

const std::string kMachineIdPath = "/etc/machine-id";

std::string machine_id()
{
    std::ifstream in(kMachineIdPath);
    std::string line;
    std::getline(in, line);
    return line;
}

class CrowdedBus : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        unsetenv("LIGHTNODE_SERIAL");
        // A machine id as a board has one (the VM may have none): the serial comes from it.
        if (machine_id().empty()) {
            std::ofstream(kMachineIdPath) << "5f1e0c2a9b7d4e3f8a6c1b2d3e4f5a6b\n";
            made_machine_id_ = true;
        }
        ASSERT_FALSE(machine_id().empty()) << kMachineIdPath;
    }
    void TearDown() override
    {
        crowd_.stop();
        NodeTest::TearDown();
        if (made_machine_id_)
            std::remove(kMachineIdPath.c_str());
    }

    bool from_node(const BusFrame &f) const
    {
        return !f.own &&
               std::find(addresses_.begin(), addresses_.end(), source_of(f)) != addresses_.end();
    }

    // A frame with its sender named, for the record of a run.
    std::string line(const BusFrame &f) const
    {
        const char *who = f.own                          ? "holder"
                          : from_node(f)                 ? "node  "
                          : source_of(f) == kPeerAddress ? "tool  "
                                                         : "crowd ";
        return std::to_string(f.time_us / 1000 % 100000) + " ms " + who + " " + hex(f.frame);
    }

    // The node running, then the crowd, until every ECU is in a session.
    void start_node_in_the_crowd()
    {
        start_node();
        wait_running();
        crowd_.start_program("lightnode_crowd", {peer_interface(), "--seconds", "120"});
        std::size_t at = bus->size();
        for (int k = 0; k < kCrowdEcus; ++k) {
            const auto bam = bus->wait_for(
                at,
                [&](const BusFrame &f) {
                    return pf_of(f) == 0xEC && ps_of(f) == kGlobal && source_of(f) == 0x10 + k &&
                           f.frame.data[0] == kCmBam;
                },
                kLongWait);
            ASSERT_TRUE(bam) << "no BAM from ECU " << 0x10 + k;
        }
    }

    // The next message of `pgn` from the node to the tool; fails when none comes.
    J1939Message expect_message(KernelPeer &peer, std::uint32_t pgn, const std::string &what)
    {
        for (;;) {
            auto m = peer.receive_pgn(pgn, kLongWait);
            if (!m)
                throw std::runtime_error("the tool received no " + what);
            if (m->source == addresses_.back()) {
                std::printf("tool received %s\n", describe_message(*m).c_str());
                return *m;
            }
        }
    }

    // Commands the node to `address` (to all: by BAM; to the node: by RTS/CTS) and waits for
    // its claim there, as the bus and the tool's kernel socket see it.
    void command_and_follow(KernelPeer &peer, std::uint8_t destination, std::uint8_t address)
    {
        const std::size_t from = bus->size();
        peer.drain();
        peer.send(destination, kPgnCommandedAddress, commanded_address(address));
        const auto moved = bus->wait_for(
            from, [&](const BusFrame &f) { return is_node_claim_from(f, address); }, kLongWait);
        std::printf("Commanded Address to %u by %s, on the bus (the crowd left out):\n", address,
                    destination == kGlobal ? "BAM" : "RTS/CTS");
        // The node stays where it was: the next command goes there.
        const std::size_t claim = moved ? *moved : bus->size() - 1;
        if (moved)
            addresses_.push_back(address);
        for (std::size_t i = from; i <= claim; ++i) {
            const BusFrame f = bus->at(i);
            const bool tool = source_of(f) == kPeerAddress;
            if ((tool && (pf_of(f) == 0xEC || pf_of(f) == 0xEB)) ||
                (from_node(f) && pf_of(f) == 0xEC) || is_node_claim(f))
                std::printf("  %s\n", line(f).c_str());
        }
        if (!moved) {
            ADD_FAILURE() << "no claim from the commanded address " << int{address};
            return;
        }
        EXPECT_EQ(name_of(bus->at(claim).frame), kNodeName);
        const J1939Message seen = expect_message(peer, kPgnAddressClaimed, "claim");
        EXPECT_EQ(seen.destination, kGlobal);
        const auto name = name_bytes(kNodeName);
        EXPECT_EQ(seen.data, Bytes(name.begin(), name.end()));
        expect_frame(
            claim, [&](const BusFrame &f) { return is_lighting_data_from(f, address); },
            "Lighting Data from the commanded address");
    }

    // The crowd stopped, the node has read all and ends: every frame it did not send is in its
    // log; its Lighting Data were never under 100 ms apart, its DM1 came every second, and it
    // sent no Abort.
    void expect_the_bus_held_up()
    {
        ASSERT_EQ(crowd_.end_with(SIGTERM, kLongWait), 0) << crowd_.err();
        std::printf("%s", crowd_.out().c_str());
        const std::size_t from = bus->size();
        send(request_frame(kGlobal, kPgnAddressClaimed, kHolder));
        expect_frame(
            from, [&](const BusFrame &f) { return is_node_claim_from(f, addresses_.back()); },
            "claim in answer to the last Request");
        ASSERT_EQ(stop_node(SIGTERM), 0);
        EXPECT_EQ(bus->dropped(), 0U) << "the recorder lost frames";

        std::vector<BusFrame> received;
        std::vector<BusFrame> lighting;
        std::vector<BusFrame> dm1;
        for (const BusFrame &f : bus->frames()) {
            if (!from_node(f)) {
                received.push_back(f);
                continue;
            }
            if (is_lighting_data(f))
                lighting.push_back(f);
            if ((f.frame.can_id & 0x03FFFF00U) == 0x00FECA00U)
                dm1.push_back(f);
            EXPECT_FALSE(pf_of(f) == 0xEC && f.frame.data[0] == kCmAbort)
                << "an Abort from the node: " << describe(f);
        }
        std::printf("%zu frames on the bus, %zu of them the node's\n", bus->size(),
                    bus->size() - received.size());
        for (std::size_t i = 1; i < lighting.size(); ++i)
            EXPECT_GE(lighting[i].time_us - lighting[i - 1].time_us, kBroadcastIntervalUs)
                << "Lighting Data under 100 ms apart: " << describe(lighting[i]);
        ASSERT_GE(dm1.size(), 2U);
        for (std::size_t i = 1; i < dm1.size(); ++i) {
            const Micros gap = dm1[i].time_us - dm1[i - 1].time_us;
            EXPECT_GE(gap, kDm1LeastUs) << "DM1 more than once a second: " << describe(dm1[i]);
            EXPECT_LE(gap, kDm1MostUs) << "DM1 late: " << describe(dm1[i]);
        }
        expect_frame_log(received, now_us());
    }

    NodeProcess crowd_;
    bool made_machine_id_ = false;
    std::vector<std::uint8_t> addresses_ = {kStartAddress}; // the node's, the latest last
};

TEST_F(CrowdedBus, TheServiceToolRunsItsWholeSession)
{
    KernelPeer peer(interface_, kPeerAddress);
    start_node_in_the_crowd();
    peer.drain();
    EXPECT_EQ(expect_message(peer, kPgnDm1, "DM1").data, kNoDtc);

    peer.drain();
    peer.request(kStartAddress, kPgnDm2);
    EXPECT_EQ(expect_message(peer, kPgnDm2, "DM2").data, kNoDtc);
    peer.drain();
    peer.request(kStartAddress, kPgnDm3);
    EXPECT_EQ(expect_message(peer, kPgnAcknowledgment, "Acknowledgment of DM3").data,
              (Bytes{0x00, 0xFF, 0xFF, 0xFF, kPeerAddress, 0xCC, 0xFE, 0x00}));

    peer.drain();
    peer.request(kStartAddress, kPgnSoftwareId);
    const std::string software = std::string("\x01") + "lightnode " + LIGHTNODE_VERSION + "*";
    EXPECT_EQ(expect_message(peer, kPgnSoftwareId, "Software Identification").data,
              Bytes(software.begin(), software.end()));

    peer.drain();
    peer.request(kGlobal, kPgnEcuId);
    const J1939Message ecu = expect_message(peer, kPgnEcuId, "ECU Identification");
    const std::string text(ecu.data.begin(), ecu.data.end());
    const std::string head = "LN-0001*";
    const std::string tail = "*body*lighting*lightnode*";
    ASSERT_GT(text.size(), head.size() + tail.size()) << "a serial: " << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    const std::string serial = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_EQ(serial.find(machine_id()), std::string::npos)
        << "the serial carries /etc/machine-id as it stands";

    command_and_follow(peer, kGlobal, kByBam);
    command_and_follow(peer, addresses_.back(), kByRtsCts);
    expect_the_bus_held_up();
}

TEST_F(CrowdedBus, AnAnswerHeldByCtsZeroStallsOnlyItself)
{
    KernelPeer peer(interface_, kPeerAddress);
    start_node_in_the_crowd();
    const auto to_holder = [](std::uint8_t control) {
        return [control](const BusFrame &f) {
            return is_tp_cm(f, kStartAddress, kHolder, control, kPgnSoftwareId);
        };
    };
    std::size_t from = bus->size();
    send(request_frame(kStartAddress, kPgnSoftwareId, kHolder));
    const BusFrame rts = bus->at(expect_frame(from, to_holder(kCmRts), "RTS to the holder"));
    const unsigned size = rts.frame.data[1] | rts.frame.data[2] << 8;
    const std::uint8_t packets = rts.frame.data[3];

    // Held for 6 s, renewed every 0.5 s; meanwhile the tool asks for its own answer and for a
    // PGN the node does not have.
    const Micros hold_from =
        send(tp_cm_frame(kHolder, kStartAddress, {kCmCts, 0, 0xFF, 0xFF, 0xFF}, kPgnSoftwareId))
            .time_us;
    peer.drain();
    peer.request(kStartAddress, kPgnEcuId);
    peer.request(kStartAddress, kPgnNotOurs);
    Micros ecu_at = 0, nack_at = 0;
    Micros renew_at = hold_from + kHoldRenewUs;
    while (now_us() < hold_from + kHoldUs) {
        if (now_us() >= renew_at) {
            send(
                tp_cm_frame(kHolder, kStartAddress, {kCmCts, 0, 0xFF, 0xFF, 0xFF}, kPgnSoftwareId));
            renew_at += kHoldRenewUs;
        }
        const auto m = peer.receive(
            std::chrono::milliseconds(std::max<Micros>(1, (renew_at - now_us()) / 1000)));
        if (!m || m->source != kStartAddress)
            continue;
        if (m->pgn == kPgnEcuId && ecu_at == 0) {
            ecu_at = now_us();
            std::printf("tool received during the hold %s\n", describe_message(*m).c_str());
        }
        if (m->pgn == kPgnAcknowledgment && m->data.size() == 8 && m->data[0] == 1 &&
            m->data[5] == (kPgnNotOurs & 0xFF) && nack_at == 0) {
            nack_at = now_us();
            std::printf("tool received during the hold %s\n", describe_message(*m).c_str());
        }
    }
    const Micros hold_to = now_us();
    EXPECT_NE(ecu_at, 0) << "the tool's ECU Identification waited behind the held answer";
    EXPECT_NE(nack_at, 0) << "the tool's NACK waited behind the held answer";

    std::printf("DM1 from the node while the answer to %u was held (%.1f s):\n", kHolder,
                static_cast<double>(hold_to - hold_from) / 1e6);
    Micros last = 0;
    int held_dm1 = 0;
    for (const BusFrame &f : bus->frames(from)) {
        if (f.time_us < hold_from || f.time_us > hold_to || !from_node(f) ||
            (f.frame.can_id & 0x03FFFF00U) != 0x00FECA00U)
            continue;
        std::printf("  +%6.3f s%s\n", static_cast<double>(f.time_us - hold_from) / 1e6,
                    last == 0 ? ""
                              : (", " + std::to_string((f.time_us - last) / 1000) +
                                 " ms after "
                                 "the last")
                                    .c_str());
        last = f.time_us;
        ++held_dm1;
    }
    EXPECT_GE(held_dm1, 5) << "DM1 waited behind the held answer";

    // Let go: every packet, then packet 2 again, then the EOMA ends the session.
    from = bus->size();
    const std::size_t release = from;
    send(tp_cm_frame(kHolder, kStartAddress, {kCmCts, packets, 1, 0xFF, 0xFF}, kPgnSoftwareId));
    const auto packet = [](std::uint8_t number) {
        return [number](const BusFrame &f) {
            return pf_of(f) == 0xEB && source_of(f) == kStartAddress && ps_of(f) == kHolder &&
                   f.frame.data[0] == number;
        };
    };
    Bytes message;
    for (std::uint8_t n = 1; n <= packets; ++n) {
        const BusFrame dt = bus->at(expect_frame(from, packet(n), "packet " + std::to_string(n)));
        message.insert(message.end(), dt.frame.data + 1, dt.frame.data + 8);
    }
    message.resize(size);
    const std::string software = std::string("\x01") + "lightnode " + LIGHTNODE_VERSION + "*";
    EXPECT_EQ(message, Bytes(software.begin(), software.end()));
    from = bus->size();
    send(tp_cm_frame(kHolder, kStartAddress, {kCmCts, 1, 2, 0xFF, 0xFF}, kPgnSoftwareId));
    expect_frame(from, packet(2), "packet 2 again");
    send(tp_cm_frame(kHolder, kStartAddress,
                     {kCmEoma, static_cast<std::uint8_t>(size),
                      static_cast<std::uint8_t>(size >> 8), packets, 0xFF},
                     kPgnSoftwareId));
    // Past T3 (1.25 s): a node that still waits for a CTS aborts now.
    pause_ms(2000);
    std::printf("the held answer's end, TP.CM between node and holder:\n");
    for (const BusFrame &f : bus->frames(release)) {
        if (pf_of(f) == 0xEC && (f.own || (from_node(f) && ps_of(f) == kHolder)))
            std::printf("  %s\n", line(f).c_str());
    }

    // The session is over: the holder's next Request is answered, and taken whole.
    from = bus->size();
    send(request_frame(kStartAddress, kPgnSoftwareId, kHolder));
    expect_frame(from, to_holder(kCmRts), "RTS for the holder's next Request");
    send(tp_cm_frame(kHolder, kStartAddress, {kCmCts, packets, 1, 0xFF, 0xFF}, kPgnSoftwareId));
    expect_frame(from, packet(packets), "the last packet of the next answer");
    send(tp_cm_frame(kHolder, kStartAddress,
                     {kCmEoma, static_cast<std::uint8_t>(size),
                      static_cast<std::uint8_t>(size >> 8), packets, 0xFF},
                     kPgnSoftwareId));
    expect_the_bus_held_up();
}

} // namespace
} // namespace systest
