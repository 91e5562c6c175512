// Address claiming against peers on the real bus: defence, the move to the next free address,
// the address table, exhaustion and Requests.
#include <gtest/gtest.h>

#include <csignal>

#include "node_fixture.h"

namespace systest {
namespace {

constexpr std::uint64_t kJustLower = kNodeName - 1;
constexpr std::uint64_t kJustHigher = kNodeName + 1;

// A claim of the node: from `address`, carrying the node's NAME.
void expect_claim(const BusFrame &f, std::uint8_t address)
{
    EXPECT_EQ(f.frame.can_id, CAN_EFF_FLAG | 0x18EEFF00U | address) << describe(f);
    EXPECT_EQ(f.frame.can_dlc, 8) << describe(f);
    const auto name = name_bytes(kNodeName);
    EXPECT_TRUE(std::equal(name.begin(), name.end(), f.frame.data)) << describe(f);
}

class Claiming : public NodeTest {
protected:
    // Sends `frame`, then a Request to all nodes, and returns every claim of the node from then
    // on, a generous while later: whatever `frame` makes it send, then the answer to the Request.
    std::vector<BusFrame> claims_in_answer_to(const can_frame &frame)
    {
        const std::size_t from = bus->size();
        send(frame);
        sync();
        pause_ms(200);
        return node_frames(from, is_node_claim);
    }

    // A lower NAME claims the node's address `current`: the node's next claim must come, at
    // once, from `expected`. Returns the index of that claim.
    std::size_t lose(std::uint8_t current, std::uint8_t expected, std::uint64_t name = kJustLower)
    {
        const std::size_t from = bus->size();
        const BusFrame contest = send(claim_frame(current, name));
        const std::size_t claim =
            expect_frame(from, is_node_claim, "claim after losing " + std::to_string(current));
        const BusFrame answer = bus->at(claim);
        expect_claim(answer, expected);
        EXPECT_LT(answer.time_us - contest.time_us, kGenerousUs);
        return claim;
    }
};

struct DefenceCase {
    const char *name;
    std::uint64_t contender;
};

void PrintTo(const DefenceCase &c, std::ostream *os)
{
    *os << c.name;
}

class Defence : public Claiming, public ::testing::WithParamInterface<DefenceCase> {};

TEST_P(Defence, KeepsItsAddressAgainstAHigherName)
{
    start_node();
    wait_running();
    const std::size_t from = bus->size();
    const BusFrame contest = send(claim_frame(kStartAddress, GetParam().contender));
    const std::size_t answer = expect_frame(from, is_node_claim, "claim in defence of 127");
    expect_claim(bus->at(answer), kStartAddress);
    EXPECT_LT(bus->at(answer).time_us - contest.time_us, kGenerousUs);

    const std::size_t checked = sync();
    pause_ms(400);
    const auto claims = node_frames(from, is_node_claim);
    for (const BusFrame &f : claims)
        expect_claim(f, kStartAddress);
    EXPECT_EQ(node_frames(from, is_node_claim).size(), 2U)
        << "the defence and the answer to the Request";
    expect_frames(checked, is_lighting_data, 2, "Lighting Data after the Request");
    const auto lighting = node_frames(checked, is_lighting_data);
    for (const BusFrame &f : lighting)
        EXPECT_EQ(source_of(f), kStartAddress) << describe(f);
    EXPECT_EQ(status_lines(node.out()).back(), status_line({}, 2, 127));
}

INSTANTIATE_TEST_SUITE_P(Names, Defence,
                         ::testing::Values(DefenceCase{"JustHigherName", kJustHigher},
                                           // Our NAME read in the other byte order.
                                           DefenceCase{"NameBytesReversed", 0x4000020C00090411ULL},
                                           DefenceCase{"HighestName", ~0ULL}),
                         [](const auto &info) { return std::string(info.param.name); });

const std::string kSameNameAt127 =
    "lightnode: another node claims address 127 with this node's NAME\n";

// The node never receives its own frames, so a claim with its NAME comes from another node: a
// second board or a node started by hand. Answering it would never end.
TEST_F(Claiming, AClaimWithItsOwnNameIsNotAnsweredAndReportedOnce)
{
    start_node();
    wait_running();
    const std::size_t from = bus->size();
    for (const std::uint8_t address : {kStartAddress, std::uint8_t{128}, kStartAddress})
        send(claim_frame(address, kNodeName));
    const std::size_t checked = sync();
    pause_ms(400);
    const auto claims = node_frames(from, is_node_claim);
    ASSERT_EQ(claims.size(), 1U) << "only the answer to the Request\n" << describe(claims);
    expect_claim(claims.front(), kStartAddress);
    expect_frames(checked, is_lighting_data, 2, "Lighting Data after the Request");
    const auto lighting = node_frames(checked, is_lighting_data);
    for (const BusFrame &f : lighting)
        EXPECT_EQ(source_of(f), kStartAddress) << describe(f);
    EXPECT_EQ(status_lines(node.out()).back(), status_line({}, 2, 127));
    EXPECT_EQ(node.err(), kSameNameAt127) << "one line, for the first such claim";

    // Its address is still defended by NAME.
    lose(kStartAddress, 128);
    EXPECT_EQ(node.err(), kSameNameAt127);
}

TEST_F(Claiming, LosingToALowerNameMovesTo128AndBroadcastsFromThere)
{
    start_node();
    wait_running();
    const std::size_t from = bus->size();
    lose(kStartAddress, 128, 0);
    const std::size_t moved = *bus->wait_for(from, is_node_claim, kLongWait);
    pause_ms(700);

    EXPECT_EQ(node_frames(from, is_node_claim).size(), 1U) << "no claim from 127 in reply";
    const auto before = node_frames(0, [&](const BusFrame &f) {
        return is_lighting_data(f) && f.time_us < bus->at(moved).time_us;
    });
    ASSERT_FALSE(before.empty());
    expect_frames(moved, is_lighting_data, 3, "Lighting Data from 128");
    const auto after = node_frames(moved, is_lighting_data);
    for (const BusFrame &f : before)
        EXPECT_EQ(f.frame.can_id, CAN_EFF_FLAG | 0x1CFE407FU) << describe(f);
    for (const BusFrame &f : after)
        EXPECT_EQ(f.frame.can_id, CAN_EFF_FLAG | 0x1CFE4080U) << describe(f);
    // The pacing goes on undisturbed across the move.
    const Micros gap = after.front().time_us - before.back().time_us;
    EXPECT_GT(gap, kBroadcastIntervalUs);
    EXPECT_LT(gap, kGenerousUs);
    for (std::size_t i = 1; i < after.size(); ++i)
        EXPECT_GT(after[i].time_us - after[i - 1].time_us, kBroadcastIntervalUs);
    EXPECT_EQ(status_lines(node.out()).back(), status_line({}, 2, 128));

    // It answers for its new address only.
    auto claims = claims_in_answer_to(request_frame(128));
    ASSERT_EQ(claims.size(), 2U) << describe(claims);
    for (const BusFrame &f : claims)
        expect_claim(f, 128);
    claims = claims_in_answer_to(request_frame(kStartAddress));
    ASSERT_EQ(claims.size(), 1U) << "no answer for the address it gave up\n" << describe(claims);
    expect_claim(claims.front(), 128);
}

TEST_F(Claiming, AMoveGoesToAnAddressThatNobodyClaimedOrUses)
{
    start_node();
    wait_running();
    const std::size_t from = bus->size();
    send(claim_frame(128, kJustLower - 1)); // held by a lower NAME
    send(claim_frame(129, kJustHigher));    // held by a higher NAME: taken only when none is left
    send(claim_frame(130, kNodeName));      // unclaimed: another node with our NAME
    send(claim_frame(131, 1));              // held by a lower NAME
    send(make_frame(CAN_EFF_FLAG | 0x18FF0084U, {1, 2, 3, 4, 5, 6, 7, 8})); // 132 is in use
    std::uint64_t name = 2;
    for (const std::uint8_t outside : std::initializer_list<std::uint8_t>{0, 126, 248, 253})
        send(claim_frame(outside, name++));
    for (const std::uint8_t null_or_global : std::initializer_list<std::uint8_t>{254, 255})
        send(claim_frame(null_or_global, name++));
    sync();
    pause_ms(200);
    const auto claims = node_frames(from, is_node_claim);
    ASSERT_EQ(claims.size(), 1U) << "claims for other addresses get no reply\n" << describe(claims);

    lose(kStartAddress, 130);
    const std::size_t at_133 = lose(130, 133, kJustLower - 2);
    expect_frame(at_133, is_lighting_data, "Lighting Data from 133");
    for (const BusFrame &f : node_frames(at_133, is_lighting_data))
        EXPECT_EQ(source_of(f), 133) << describe(f);
    EXPECT_EQ(node.err(), "lightnode: another node claims address 130 with this node's NAME\n");
}

TEST_F(Claiming, ExhaustedAddressesLeaveItAt254WithoutBroadcasts)
{
    start_node();
    wait_running();
    std::size_t from = bus->size();
    for (unsigned address = 128; address <= 247; ++address) {
        send(claim_frame(static_cast<std::uint8_t>(address), 0x0100000000000000ULL + address));
    }
    sync();
    pause_ms(200);
    ASSERT_EQ(node_frames(from, is_node_claim).size(), 1U)
        << "claims for other addresses get no reply";
    EXPECT_EQ(node.err(), "");

    from = bus->size();
    lose(kStartAddress, kNullAddress);
    const std::size_t cannot_claim = *bus->wait_for(from, is_node_claim, kLongWait);
    const std::string message = "\nAddresses exhausted!\n";
    EXPECT_TRUE(node.wait_stderr_contains(message, kLongWait));
    pause_ms(700);
    EXPECT_EQ(node.err(), message);
    EXPECT_EQ(node_frames(cannot_claim, is_lighting_data).size(), 0U)
        << "no Lighting Data from 254";
    EXPECT_EQ(status_lines(node.out()).back(), status_line({}, 3, 254));

    // It still answers Requests, from 254.
    auto claims = claims_in_answer_to(request_frame(kNullAddress));
    ASSERT_EQ(claims.size(), 2U) << describe(claims);
    for (const BusFrame &f : claims)
        expect_claim(f, kNullAddress);
    claims = claims_in_answer_to(request_frame(kStartAddress));
    ASSERT_EQ(claims.size(), 1U) << describe(claims);

    // Another node that could not claim contests nothing: its claim from 254 gets no answer,
    // whatever its NAME, and "Addresses exhausted!" stays a single message.
    for (const std::uint64_t name : {std::uint64_t{0}, kJustHigher, kNodeName}) {
        SCOPED_TRACE("claim from 254 with NAME " + std::to_string(name));
        claims = claims_in_answer_to(claim_frame(kNullAddress, name));
        ASSERT_EQ(claims.size(), 1U) << "only the answer to the Request\n" << describe(claims);
        expect_claim(claims.front(), kNullAddress);
    }
    EXPECT_EQ(node.err(), message);
    EXPECT_EQ(node_frames(cannot_claim, is_lighting_data).size(), 0U);
    EXPECT_EQ(status_lines(node.out()).back(), status_line({}, 3, 254));
    EXPECT_EQ(stop_node(SIGTERM), 0);
    expect_frame_log(sent_frames(), now_us());
}

struct RequestCase {
    const char *name;
    std::uint8_t destination;
    std::uint32_t pgn;
    bool answered;
};

TEST_F(Claiming, AnswersRequestsToAllNodesAndToItsOwnAddressOnly)
{
    const RequestCase cases[] = {
        {"to all nodes", kGlobal, 0xEE00, true},
        {"to 127", kStartAddress, 0xEE00, true},
        // A Request for another PGN asks no question about addresses.
        {"to all nodes for Lighting Data", kGlobal, 0xFE40, false},
        {"to 127 for CCVS", kStartAddress, 0xFEF1, false},
        {"to 128", 128, 0xEE00, false},
        {"to 126", 126, 0xEE00, false},
        {"to 0", 0, 0xEE00, false},
        {"to 254", kNullAddress, 0xEE00, false},
    };
    start_node();
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = bus->size();
        const BusFrame request = send(request_frame(c.destination, c.pgn));
        sync();
        pause_ms(200);
        const auto claims = node_frames(from, is_node_claim);
        ASSERT_EQ(claims.size(), c.answered ? 2U : 1U) << describe(claims);
        for (const BusFrame &f : claims)
            expect_claim(f, kStartAddress);
        EXPECT_LT(claims.front().time_us - request.time_us, kGenerousUs);
    }
}

} // namespace
} // namespace systest
