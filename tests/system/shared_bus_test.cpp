// The node beside other claiming nodes on one bus: the kernel's J1939 stack (j1939acd), a
// second lightnode with the same NAME, and two nodes that both ran out of addresses. Every
// contest must end after a few claims.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "frame_log.h"
#include "node_fixture.h"

namespace systest {
namespace {

constexpr std::uint64_t byte_swapped(std::uint64_t value)
{
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i, value >>= 8)
        swapped = (swapped << 8) | (value & 0xFF);
    return swapped;
}

// Read the other way round, the two NAMEs compare the other way: a node with the wrong byte
// order and its peer would each think they win, and both defend for ever.
constexpr bool orders_disagree(std::uint64_t name)
{
    return (name < kNodeName) != (byte_swapped(name) < byte_swapped(kNodeName));
}

constexpr std::uint64_t kPeerHigher = 0x3F00020C00090412ULL;
constexpr std::uint64_t kPeerLower = 0x100409000C020050ULL;
static_assert(kPeerHigher > kNodeName && orders_disagree(kPeerHigher));
static_assert(kPeerLower < kNodeName && orders_disagree(kPeerLower));

// "A handful": a contest takes two to four claims, all in its first second.
constexpr std::size_t kHandful = 5;

bool is_claim(const BusFrame &f)
{
    return is_node_claim(f); // any claim that the test did not send
}

std::vector<BusFrame> claims_after(const std::vector<BusFrame> &claims, Micros after_us)
{
    std::vector<BusFrame> later;
    for (const BusFrame &f : claims) {
        if (f.time_us > after_us)
            later.push_back(f);
    }
    return later;
}

std::string hex_name(std::uint64_t name, const char *format)
{
    char text[24];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(name));
    return text;
}

struct PeerCase {
    const char *name;
    std::uint64_t peer_name;
    std::uint8_t node_address; // where each side holds its address once the contest is over
    std::uint8_t peer_address;
};

void PrintTo(const PeerCase &c, std::ostream *os)
{
    *os << c.name;
}

// j1939acd, the address claiming daemon of can-utils on the kernel's J1939 sockets, claims
// first; then the node starts and contests 127.
class KernelStackPeer : public NodeTest, public ::testing::WithParamInterface<PeerCase> {
protected:
    void TearDown() override
    {
        peer.stop();
        if (HasFailure())
            std::cout << "--- j1939acd stdout ---\n"
                      << peer.out() << "\n--- j1939acd stderr ---\n"
                      << peer.err() << "\n";
        NodeTest::TearDown();
    }
    NodeProcess peer;
};

TEST_P(KernelStackPeer, TheLowerNameInTheStandardOrderKeeps127AndTheOtherMoves)
{
    const PeerCase &c = GetParam();
    peer.start_program("j1939acd", {"-r", "127-130", hex_name(c.peer_name, "%016llX"), interface_});
    // It asks for claims, waits 1250 ms for answers and claims the first free address.
    const auto peer_claim = bus->wait_for(
        0,
        [&](const BusFrame &f) {
            return is_node_claim_from(f, kStartAddress) && name_of(f.frame) == c.peer_name;
        },
        kLongWait);
    ASSERT_TRUE(peer_claim) << "j1939acd did not claim 127";

    start_node();
    const BusFrame first = bus->at(first_claim);
    ASSERT_EQ(name_of(first.frame), kNodeName) << "the node's claim, read in the standard order\n"
                                               << describe(first);
    pause_ms(4000);

    const auto claims = node_frames(first_claim, is_claim);
    std::vector<BusFrame> by_node;
    std::vector<BusFrame> by_peer;
    for (const BusFrame &f : claims) {
        if (name_of(f.frame) == kNodeName)
            by_node.push_back(f);
        else if (name_of(f.frame) == c.peer_name)
            by_peer.push_back(f);
        else
            ADD_FAILURE() << "a claim with neither NAME: " << describe(f);
    }
    const auto late = claims_after(claims, first.time_us + 1'000'000);
    EXPECT_LE(late.size(), kHandful) << "claims after the first second\n" << describe(late);
    EXPECT_LE(claims.size(), 2 * kHandful) << describe(claims);
    ASSERT_FALSE(by_node.empty());
    EXPECT_EQ(source_of(by_node.back()), c.node_address) << describe(claims);
    ASSERT_FALSE(by_peer.empty()) << describe(claims);
    EXPECT_EQ(source_of(by_peer.back()), c.peer_address) << describe(claims);

    expect_frame(
        first_claim, [&](const BusFrame &f) { return is_lighting_data_from(f, c.node_address); },
        "Lighting Data from the address the node settles on");
    const auto lighting = node_frames(first_claim, is_lighting_data);
    EXPECT_EQ(source_of(lighting.back()), c.node_address);
    EXPECT_EQ(status_lines(node.out()).back(), status_line({}, 2, c.node_address));
    EXPECT_EQ(node.err(), "");
    ASSERT_TRUE(peer.running()) << peer.err();

    // The kernel's stack read the node's NAME from its claim: j1939acd lists it (SIGUSR1) at the
    // node's address, and itself at its own.
    const std::string node_entry =
        hex_name(c.node_address, "%02llx") + ": + " + hex_name(kNodeName, "%016llx") + "\n";
    const std::string peer_entry =
        hex_name(c.peer_address, "%02llx") + ": * " + hex_name(c.peer_name, "%016llx") + "\n";
    peer.signal(SIGUSR1);
    EXPECT_TRUE(peer.wait_stdout_contains(peer_entry, kLongWait)) << peer.out();
    EXPECT_NE(peer.out().find(node_entry), std::string::npos) << peer.out();
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, KernelStackPeer,
                         ::testing::Values(PeerCase{"PeerHigher", kPeerHigher, 127, 128},
                                           PeerCase{"PeerLower", kPeerLower, 128, 127}),
                         [](const auto &info) { return std::string(info.param.name); });

const std::string kSameNameAt127 =
    "lightnode: another node claims address 127 with this node's NAME\n";
const std::string kExhausted = "Addresses exhausted!";

// A second lightnode beside the first, with its own /tmp: the shared frame log stays the first
// node's alone. It runs on the peers' interface, so that on the controllers the two nodes hear
// each other over the bus.
class TwoNodes : public NodeTest {
protected:
    void TearDown() override
    {
        second.stop();
        if (HasFailure())
            std::cout << "--- second node stderr ---\n" << second.err() << "\n";
        NodeTest::TearDown();
    }

    // Starts the second node and returns the index of its first claim.
    std::size_t start_second()
    {
        const std::size_t from = bus->size();
        second.start({peer_interface()}, NodeProcess::Stdout::capture,
                     NodeProcess::Tmp::private_tmpfs);
        return expect_frame(from, is_node_claim, "first claim of the second node");
    }

    // The claims from the given address from `from` on.
    std::vector<BusFrame> claims_from(std::size_t from, std::uint8_t address) const
    {
        return node_frames(from, [=](const BusFrame &f) { return is_node_claim_from(f, address); });
    }

    NodeProcess second;
};

TEST_F(TwoNodes, WithTheSameNameBothRunAndNeitherAnswersTheOther)
{
    start_node();
    wait_running();
    const std::size_t joined = start_second();
    const Micros joined_us = bus->at(joined).time_us;
    EXPECT_TRUE(node.wait_stderr_contains(kSameNameAt127, kLongWait)) << node.err();

    // A Request to all makes both claim, so each sees the other's claim; once in the first
    // second and once later.
    send(request_frame(kGlobal));
    EXPECT_TRUE(second.wait_stderr_contains(kSameNameAt127, kLongWait)) << second.err();
    pause_ms(static_cast<int>((joined_us + 5'000'000 - now_us()) / 1000));
    send(request_frame(kGlobal));
    pause_ms(static_cast<int>((joined_us + 10'000'000 - now_us()) / 1000));

    const auto claims = claims_from(joined, kStartAddress);
    const auto late = claims_after(claims, joined_us + 1'000'000);
    EXPECT_LE(late.size(), 10U) << "claims after the first second\n" << describe(late);
    EXPECT_EQ(claims.size(), 5U) << "the second node's claim and each node's two answers\n"
                                 << describe(claims);
    const auto lighting = node_frames(joined, is_lighting_data);
    ASSERT_FALSE(lighting.empty());
    EXPECT_GT(lighting.back().time_us, joined_us + 9'000'000) << "both still broadcast";
    for (const BusFrame &f : lighting)
        EXPECT_EQ(source_of(f), kStartAddress) << describe(f);

    ASSERT_TRUE(node.running()) << node.err();
    ASSERT_TRUE(second.running()) << second.err();
    EXPECT_EQ(node.err(), kSameNameAt127) << "one line, not one per claim";
    EXPECT_EQ(second.err(), kSameNameAt127) << "one line, not one per claim";
    EXPECT_EQ(stop_node(SIGTERM), 0);
    EXPECT_EQ(second.end_with(SIGTERM, kLongWait), std::optional<int>(0));
    // The first node logged the test's two Requests and the second node's three claims.
    EXPECT_EQ(count_log_lines("ID:18EAFF21 "), 2);
    EXPECT_EQ(count_log_lines("ID:18EEFF7F "), 3);
}

TEST_F(TwoNodes, PushedTo254NeitherAnswersTheOthersCannotClaim)
{
    start_node();
    wait_running();
    start_second();
    ASSERT_TRUE(node.wait_stderr_contains(kSameNameAt127, kLongWait)) << node.err();
    // The second node learns of the first only from a claim of the first: until then the
    // first's Lighting Data from 127 is an address violation to it, and it claims again (once a
    // second). A Request to all makes both claim, and then neither claims but in answer.
    send(request_frame(kGlobal));
    ASSERT_TRUE(second.wait_stderr_contains(kSameNameAt127, kLongWait)) << second.err();

    // Every address of 128..247 goes to a lower NAME, then 127 too: both nodes move to 254.
    for (unsigned address = 128; address <= 247; ++address)
        send(claim_frame(static_cast<std::uint8_t>(address), 0x0100000000000000ULL + address));
    const std::size_t pushed = bus->size();
    send(claim_frame(kStartAddress, 0));
    const auto exhausted = [](const std::string &, const std::string &err) {
        return count_of(err, kExhausted) >= 1;
    };
    EXPECT_TRUE(node.wait_output(exhausted, kLongWait)) << node.err();
    EXPECT_TRUE(second.wait_output(exhausted, kLongWait)) << second.err();
    pause_ms(3000);
    auto claims = node_frames(pushed, is_claim);
    ASSERT_EQ(claims.size(), 2U) << "one Cannot Claim each, no answer to it\n" << describe(claims);
    for (const BusFrame &f : claims) {
        EXPECT_EQ(source_of(f), kNullAddress) << describe(f);
        EXPECT_EQ(name_of(f.frame), kNodeName) << describe(f);
    }
    const Micros both_at_254 = claims.back().time_us;

    // Both still answer a Request from 254, and neither answers the other's answer.
    const std::size_t asked = bus->size();
    send(request_frame(kGlobal));
    pause_ms(1500);
    claims = node_frames(asked, is_claim);
    ASSERT_EQ(claims.size(), 2U) << describe(claims);
    for (const BusFrame &f : claims)
        EXPECT_EQ(source_of(f), kNullAddress) << describe(f);
    const auto lighting = node_frames(
        pushed, [&](const BusFrame &f) { return is_lighting_data(f) && f.time_us > both_at_254; });
    EXPECT_EQ(lighting.size(), 0U) << "no Lighting Data from 254\n" << describe(lighting);

    ASSERT_TRUE(node.running()) << node.err();
    ASSERT_TRUE(second.running()) << second.err();
    EXPECT_EQ(node.err(), kSameNameAt127 + "\n" + kExhausted + "\n");
    EXPECT_EQ(second.err(), kSameNameAt127 + "\n" + kExhausted + "\n");
    EXPECT_EQ(status_lines(node.out()).back(), status_line({}, 3, 254));
    EXPECT_EQ(status_lines(second.out()).back(), status_line({}, 3, 254));
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

} // namespace
} // namespace systest
