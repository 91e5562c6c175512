// Many lightnodes on one bus: a fleet with distinct NAMEs settles with every address held
// once and the surplus at 254, after a few claims per node; two nodes that missed each other's
// claims settle by the address violation; two nodes at 254 answer a Request at different
// times. Only on vcan: an emulated controller would carry a fleet's traffic slower than it
// comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <sys/resource.h>

#include "frame_log.h"
#include "node_fixture.h"

namespace systest {
namespace {

constexpr std::uint8_t kFirstAddress = 127;
constexpr std::uint8_t kLastAddress = 247;
constexpr std::size_t kAddresses = kLastAddress - kFirstAddress + 1; // 121
// How long the bus must be free of claims to count as settled: more than the violation's
// once a second, so that two nodes left on one address would show.
constexpr Micros kQuietUs = 2'500'000;
constexpr Micros kSettleUs = 30'000'000;
constexpr int kStartPaceMs = 30;
// A frame no node acts on, from an address outside the fleet's: once the recorder has read it
// back, it has read every frame that was on the bus before it.
const can_frame kMarker = make_frame(CAN_EFF_FLAG | 0x18FF0021U, {0x4D, 0x41, 0x52, 0x4B});

std::string hex_name(std::uint64_t name)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(name));
    return text;
}

// The NAMEs of a fleet of `count`: distinct, higher than every NAME the other tests use, and
// not in the order the nodes start in.
std::uint64_t fleet_name(std::size_t index, std::size_t count)
{
    return 0x2000000000000000ULL + ((index * 53 + 7) % count) * 0x100 + 0x11;
}

// Frames the kernel dropped before any socket saw them (the input backlog of the CPUs, second
// field of each line of /proc/net/softnet_stat): for a vcan these never reach the bus at all.
std::uint64_t backlog_drops()
{
    std::ifstream in("/proc/net/softnet_stat");
    std::uint64_t drops = 0;
    std::string processed;
    std::string dropped;
    std::string rest;
    while (in >> processed >> dropped && std::getline(in, rest))
        drops += std::stoull(dropped, nullptr, 16);
    return drops;
}

class FleetTest : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        // A CAN bus loses no frame once sent, and neither may the vcan that stands for it: the
        // kernel's input backlog, 1000 frames by default, overflows under a fleet's traffic.
        shell("echo 200000 > /proc/sys/net/core/netdev_max_backlog");
        drops_before = backlog_drops();
    }

    void TearDown() override
    {
        for (auto &member : members)
            member->signal(SIGTERM);
        for (auto &member : members)
            member->stop();
        NodeTest::TearDown();
    }

    void start_member(std::uint64_t name, bool held = false)
    {
        members.push_back(std::make_unique<NodeProcess>());
        const std::vector<std::string> env = {"LIGHTNODE_NAME=" + hex_name(name)};
        if (held)
            members.back()->start_held({node_interface()}, NodeProcess::Stdout::discard,
                                       NodeProcess::Tmp::no_log, env);
        else
            members.back()->start({node_interface()}, NodeProcess::Stdout::discard,
                                  NodeProcess::Tmp::no_log, env);
        names.push_back(name);
        // On a bus each node has a processor of its own; here a fleet shares the VM's few, and
        // the recorder, the witness of the bus, must not starve behind it (niceness 10 gives
        // a node a tenth of the recorder's weight).
        setpriority(PRIO_PROCESS, static_cast<id_t>(members.back()->pid()), 10);
    }

    // Sends the marker and waits until the recorder has read it back (seconds, under a
    // fleet's load); its time on the bus.
    Micros mark()
    {
        const std::size_t at = bus->size();
        while (!bus->try_send(kMarker))
            pause_ms(1);
        const auto echo = bus->wait_for(
            at, [](const BusFrame &f) { return f.own && f.frame.can_id == kMarker.can_id; },
            std::chrono::seconds(60));
        if (!echo)
            throw std::runtime_error("the recorder never read the marker back");
        return bus->at(*echo).time_us;
    }

    std::vector<std::unique_ptr<NodeProcess>> members;
    std::vector<std::uint64_t> names;
    std::uint64_t drops_before = 0;
};

// Where each NAME stands by its latest claim.
struct Standing {
    std::map<std::uint64_t, std::uint8_t> address; // NAME -> address of its latest claim
    std::map<std::uint64_t, int> claims;           // NAME -> claims sent
    std::size_t total = 0;
    Micros first_us = 0;
    Micros last_us = 0;
};

Standing standing(const std::vector<BusFrame> &claims)
{
    Standing s;
    for (const BusFrame &f : claims) {
        const std::uint64_t name = name_of(f.frame);
        s.address[name] = source_of(f);
        s.claims[name]++;
        s.total++;
        if (s.first_us == 0)
            s.first_us = f.time_us;
        s.last_us = f.time_us;
    }
    return s;
}

// Empty when every NAME of `names` holds an address of 127..247 of its own or 254, as many as
// there are addresses hold one, and the rest are at 254; otherwise what is wrong.
std::string unsettled(const Standing &s, const std::vector<std::uint64_t> &names)
{
    std::map<std::uint8_t, std::vector<std::uint64_t>> holders;
    std::size_t at_null = 0;
    for (const std::uint64_t name : names) {
        const auto found = s.address.find(name);
        if (found == s.address.end())
            return "no claim from " + hex_name(name);
        if (found->second == kNullAddress)
            at_null++;
        else if (found->second < kFirstAddress || found->second > kLastAddress)
            return hex_name(name) + " at " + std::to_string(found->second);
        else
            holders[found->second].push_back(name);
    }
    std::string why;
    for (const auto &[address, held_by] : holders) {
        if (held_by.size() > 1)
            why += "address " + std::to_string(address) + " held by " +
                   std::to_string(held_by.size()) + " NAMEs; ";
    }
    const std::size_t held = std::min(names.size(), kAddresses);
    if (holders.size() != held)
        why +=
            std::to_string(holders.size()) + " addresses held, not " + std::to_string(held) + "; ";
    if (at_null != names.size() - held)
        why += std::to_string(at_null) + " at 254; ";
    return why;
}

struct FleetCase {
    const char *name;
    std::size_t count;
    // At most, on average. The node that sorted a fleet by NAME made 14 a node at 20 and 41 at
    // 60; a node that takes an address from a higher NAME before an unclaimed one, 16 at 20 and
    // 95 to 116 at 60 (on two host CPUs). Now 6 to 9 at 20, and at 60 from 6 on a quiet host to 36
    // on two host CPUs, where the nodes read each other's claims late (each node's DM1 and
    // Lighting Data are sources the others hear while they move).
    std::size_t claims_per_node;
};

void PrintTo(const FleetCase &c, std::ostream *os)
{
    *os << c.name;
}

class Fleet : public FleetTest, public ::testing::WithParamInterface<FleetCase> {};

TEST_P(Fleet, SettlesWithEveryAddressHeldOnceAndTheSurplusAt254)
{
    const std::size_t count = GetParam().count;
    const std::size_t from = bus->size();
    // Forked first, then let go one after another, as boards powered on together come up.
    for (std::size_t i = 0; i < count; i++)
        start_member(fleet_name(i, count), true);
    for (auto &member : members) {
        member->signal(SIGCONT);
        pause_ms(kStartPaceMs);
    }
    const Micros last_started_us = now_us();

    // Settled: every address held once and the bus free of claims for a while, within 30 s
    // of the first claim. Judged by the bus's own time, up to a marker of ours: under a fleet's
    // load the recorder reads seconds behind the bus, and the claims still queued for it would
    // otherwise look like a quiet bus.
    Standing s;
    std::string why = "no claims";
    for (;;) {
        pause_ms(250);
        const Micros marker_us = mark();
        s = standing(node_frames(from, is_node_claim));
        why = unsettled(s, names);
        if (why.empty() && marker_us - s.last_us > kQuietUs)
            break;
        if (s.first_us != 0 && marker_us - s.first_us > kSettleUs + kQuietUs)
            break;
    }
    int most = 0;
    for (const auto &[name, claims] : s.claims)
        most = std::max(most, claims);
    std::cout << count << " nodes: " << (why.empty() ? "settled" : "not settled: " + why) << " "
              << (s.last_us - s.first_us) / 1000 << " ms after the first claim, "
              << (s.last_us - last_started_us) / 1000 << " ms after the last node started; "
              << s.total << " claims, " << static_cast<double>(s.total) / static_cast<double>(count)
              << " a node, at most " << most << " (the holder of 127 answers every newcomer)\n";
    ASSERT_EQ(bus->dropped(), 0U) << "the record of the bus is not whole";
    ASSERT_EQ(backlog_drops(), drops_before) << "the bus itself lost frames";
    if (!why.empty()) {
        for (std::size_t i = 0; i < count; i++) {
            const auto found = s.address.find(names[i]);
            const bool shared =
                found != s.address.end() && found->second != kNullAddress &&
                std::count_if(s.address.begin(), s.address.end(),
                              [&](const auto &entry) { return entry.second == found->second; }) > 1;
            if (found == s.address.end() || shared)
                std::cout << hex_name(names[i]) << " at " << int(found->second) << ", "
                          << node_frames(bus->size() > 2000 ? bus->size() - 2000 : 0,
                                         [&](const BusFrame &f) {
                                             return is_lighting_data_from(f, found->second);
                                         })
                                 .size()
                          << " Lighting Data from there in the last 2000 frames;"
                          << (members[i]->running() ? " runs" : " ended")
                          << ", stderr: " << members[i]->err() << "\n";
        }
    }
    ASSERT_EQ(why, "");
    EXPECT_LT(s.last_us - s.first_us, kSettleUs);
    // A few claims per node, not the dozens of a fleet that sorts itself by NAME.
    EXPECT_LE(s.total, GetParam().claims_per_node * count);

    // The surplus at 254 are the highest NAMEs, as arbitration by NAME would have it.
    std::vector<std::uint64_t> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t rank = 0; rank < count; rank++) {
        const bool surplus = rank >= kAddresses;
        EXPECT_EQ(s.address[sorted[rank]] == kNullAddress, surplus)
            << hex_name(sorted[rank]) << ", rank " << rank;
    }

    // Later the bus shows the same: Lighting Data only from the addresses held, none from 254,
    // and no move (two nodes on one address would claim once a second, and one of them move).
    // A claim repeated from where its NAME stands moves nothing: a node far behind the bus
    // may still answer an old frame from its address.
    const std::size_t settled = bus->size();
    pause_ms(1500);
    mark();
    std::set<std::uint8_t> held;
    for (const auto &[name, address] : s.address)
        held.insert(address);
    held.erase(kNullAddress);
    const auto broadcasting = [&] {
        std::set<std::uint8_t> sources;
        for (const BusFrame &f : node_frames(settled, is_lighting_data))
            sources.insert(source_of(f));
        return sources;
    };
    // Every address held broadcasts, however slow the VM is; no other one did in the window.
    wait_until([&] {
        const auto b = broadcasting();
        return std::includes(b.begin(), b.end(), held.begin(), held.end());
    });
    EXPECT_EQ(broadcasting(), held);
    for (const BusFrame &f : node_frames(settled, is_node_claim))
        EXPECT_EQ(source_of(f), s.address[name_of(f.frame)])
            << "a move after settling: " << describe(f);

    for (std::size_t i = 0; i < count; i++) {
        SCOPED_TRACE(hex_name(names[i]));
        ASSERT_TRUE(members[i]->running()) << members[i]->err();
        EXPECT_EQ(count_of(members[i]->err(), "Addresses exhausted!"),
                  s.address[names[i]] == kNullAddress ? 1 : 0)
            << members[i]->err();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Fleet,
                         ::testing::Values(FleetCase{"Twenty", 20, 12}, FleetCase{"Sixty", 60, 50}),
                         [](const auto &info) { return std::string(info.param.name); });

// 130 nodes need more processors than the fleet's VM has (1300 frames a second, each to 130
// sockets): on 4 vCPUs the nodes fall seconds behind the bus, see a fraction of the frames and
// do not settle within 30 s. With 12 vCPUs they settle in most runs, in 8 to 14 s. So it runs
// in a VM of its own, by hand (the CTest entry lightnode_fleet_130, label fleet130), on a host
// with the processors for it:
//   tools/vm/run-in-vm --mem 2048 --cpus 12 --add build/lightnode
//       --add build/tests/system/lightnode_fleet_tests -- lightnode_fleet_tests
//       --gtest_also_run_disabled_tests --gtest_filter='*OneHundredThirty'
INSTANTIATE_TEST_SUITE_P(DISABLED_TwelveProcessors, Fleet,
                         ::testing::Values(FleetCase{"OneHundredThirty", 130, 80}),
                         [](const auto &info) { return std::string(info.param.name); });

constexpr std::uint64_t kLowerName = 0x100409000C020040ULL; // wins against the node's NAME
static_assert(kLowerName < kNodeName);

// The node, stopped with a full receive queue, misses the claim of a second node for its
// address; once it runs again each hears the other's Lighting Data from that address, and
// the claims that follow settle it: the lower NAME keeps 127, the node moves to 128.
TEST_F(FleetTest, TwoNodesThatMissedEachOthersClaimsSettleByTheViolation)
{
    start_node();
    wait_running();
    node.signal(SIGSTOP);
    pause_ms(200);
    // Frames nobody acts on, until the node's queue overflows (its default receive buffer holds
    // a few hundred).
    const can_frame filler = make_frame(CAN_EFF_FLAG | 0x18FF0021U, {1, 2, 3, 4, 5, 6, 7, 8});
    for (int sent = 0; sent < 4000;) {
        if (bus->try_send(filler))
            sent++;
        else
            pause_ms(1);
    }
    pause_ms(500);
    const std::size_t from = bus->size();
    start_member(kLowerName);
    const auto second_claim = bus->wait_for(
        from, [](const BusFrame &f) { return is_node_claim(f) && name_of(f.frame) == kLowerName; },
        kLongWait);
    ASSERT_TRUE(second_claim);
    EXPECT_EQ(source_of(bus->at(*second_claim)), kStartAddress);
    pause_ms(1000); // the second node runs at 127 with nobody contesting
    EXPECT_EQ(node_frames(from,
                          [](const BusFrame &f) {
                              return is_node_claim(f) && name_of(f.frame) == kNodeName;
                          })
                  .size(),
              0U);
    node.signal(SIGCONT);

    // The node moves to 128 and the bus goes quiet.
    expect_frame(
        from,
        [](const BusFrame &f) {
            return is_node_claim_from(f, 128) && name_of(f.frame) == kNodeName;
        },
        "claim from 128 after the violation");
    pause_ms(3000);
    const std::size_t quiet = bus->size();
    pause_ms(2500);
    EXPECT_EQ(node_frames(quiet, is_node_claim).size(), 0U)
        << describe(node_frames(quiet, is_node_claim));
    const Standing s = standing(node_frames(from, is_node_claim));
    EXPECT_EQ(s.address.at(kNodeName), 128);
    EXPECT_EQ(s.address.at(kLowerName), kStartAddress);
    EXPECT_LE(s.total, 6U) << describe(node_frames(from, is_node_claim));
    std::set<std::uint8_t> broadcasting;
    for (const BusFrame &f : node_frames(quiet, is_lighting_data))
        broadcasting.insert(source_of(f));
    EXPECT_EQ(broadcasting, (std::set<std::uint8_t>{kStartAddress, 128}));
    EXPECT_EQ(status_lines(node.out()).back(), status_line({}, 2, 128));
    ASSERT_TRUE(members[0]->running()) << members[0]->err();

    // The node never read the second node's first claim: its queue was full. Every later one
    // it read and logged.
    EXPECT_EQ(stop_node(SIGTERM), 0);
    const std::string lower_claim = "ID:18EEFF7F DATA:" + [] {
        std::string bytes;
        char two[3];
        for (const std::uint8_t b : name_bytes(kLowerName)) {
            std::snprintf(two, sizeof two, "%02X", b);
            bytes += two;
        }
        return bytes;
    }();
    EXPECT_EQ(count_log_lines(lower_claim), s.claims.at(kLowerName) - 1);
}

// Two nodes at 254 answer each Request after their own random delays: now one answers first,
// now the other.
TEST_F(FleetTest, TwoNodesAt254AnswerARequestAtDifferentTimes)
{
    start_member(0x3000000000000001ULL);
    start_member(0x3000000000000002ULL);
    // Every address goes to a lower NAME, 127 last: both nodes move to 254.
    pause_ms(1000);
    for (unsigned address = 128; address <= 247; ++address)
        send(claim_frame(static_cast<std::uint8_t>(address), 0x0100000000000000ULL + address));
    send(claim_frame(kStartAddress, 0));
    for (auto &member : members)
        ASSERT_TRUE(member->wait_stderr_contains("Addresses exhausted!", kLongWait))
            << member->err();
    pause_ms(500);

    constexpr int kRounds = 16;
    int first_is_lower = 0;
    Micros latest_answer_us = 0;
    for (int round = 0; round < kRounds; round++) {
        const std::size_t from = bus->size();
        const BusFrame request = send(request_frame(kGlobal));
        const auto both = [&] {
            return node_frames(
                from, [](const BusFrame &f) { return is_node_claim_from(f, kNullAddress); });
        };
        for (int wait = 0; wait < 80 && both().size() < 2; wait++)
            pause_ms(50);
        pause_ms(200); // nothing more comes
        const auto answers = both();
        ASSERT_EQ(answers.size(), 2U) << describe(answers);
        EXPECT_NE(name_of(answers[0].frame), name_of(answers[1].frame)) << describe(answers);
        first_is_lower += name_of(answers[0].frame) == 0x3000000000000001ULL;
        for (const BusFrame &f : answers) {
            EXPECT_GE(f.time_us, request.time_us);
            latest_answer_us = std::max(latest_answer_us, f.time_us - request.time_us);
        }
        std::cout << "round " << round << ": answers "
                  << (answers[0].time_us - request.time_us) / 1000 << " and "
                  << (answers[1].time_us - request.time_us) / 1000 << " ms after the Request\n";
    }
    // Without the delays the same node would answer first every time.
    EXPECT_GT(first_is_lower, 0);
    EXPECT_LT(first_is_lower, kRounds);
    EXPECT_LT(latest_answer_us, 153'000 + kGenerousUs);
}

} // namespace
} // namespace systest
