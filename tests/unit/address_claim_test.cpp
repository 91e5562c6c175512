#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "j1939/address_claim.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "lights/light_clock.h"
#include "node/claim.h"
#include "node/node.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "node/transmit.h"
#include "tests/unit/frame_pair.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/test_node.h"

namespace {

// NAMEs as they are on the wire, least significant byte first.
constexpr std::uint8_t OUR_NAME_BYTES[8] = {0x40, 0x00, 0x02, 0x0C, 0x00, 0x09, 0x04, 0x11};
constexpr std::uint8_t HIGHER_NAME[8] = {0x11, 0x04, 0x09, 0x00, 0x0C, 0x02, 0x00, 0x40};
constexpr std::uint8_t LOWER_NAME[8] = {};
constexpr std::uint8_t JUST_BELOW[8] = {0x3F, 0x00, 0x02, 0x0C, 0x00, 0x09, 0x04, 0x11};
// NAME 0x12: read most significant byte first it would be 0x1200000000000000, higher than
// ours; only the standard order makes it the winner.
constexpr std::uint8_t WINS_ONLY_IN_THE_STANDARD_ORDER[8] = {0x12};

class AddressClaim : public NodeCase {
protected:
    static constexpr std::int64_t START_US = 10000000;
    AddressClaim() : NodeCase({.start_us = START_US}) {}

    // An Address Claimed from `source` carrying `name`, through the node's receive path.
    void claim_from(std::uint8_t source, const std::uint8_t name[8])
    {
        can_frame f{};
        f.can_id = 0x98EEFF00u | source;
        f.len = 8;
        std::memcpy(f.data, name, 8);
        EXPECT_GO_ON(dispatch_frame(node, f, 0));
    }

    // A Request for Address Claimed to `destination`, from 0x21.
    void request_to(std::uint8_t destination)
    {
        can_frame f{};
        f.can_id = 0x98EA0021u | (canid_t{destination} << 8);
        f.len = 3;
        f.data[0] = 0x00;
        f.data[1] = 0xEE;
        EXPECT_GO_ON(dispatch_frame(node, f, 0));
    }

    // The periodic passes that send what a node at 254 owes Requests: each at its due time.
    void answer_owed_cannot_claims()
    {
        testing::internal::CaptureStdout();
        for (int i = 0; i < CANNOT_CLAIM_ANSWERS_MAX && node.claim.cannot_claim_answers > 0; i++) {
            scripted_clock_set(node.claim.cannot_claim_due_us);
            EXPECT_GO_ON(node_periodic_outputs(node, monotonic_us()));
        }
        testing::internal::GetCapturedStdout();
    }

    // Checks that exactly one claim went out, from `address`, carrying our NAME.
    void expect_one_claim_from(std::uint8_t address)
    {
        const auto f = bus.next();
        ASSERT_TRUE(f) << "no claim was sent";
        EXPECT_EQ(f->can_id, (0x18EEFF00u | address | CAN_EFF_FLAG));
        EXPECT_EQ(f->len, 8);
        EXPECT_EQ(std::memcmp(f->data, OUR_NAME_BYTES, 8), 0);
        EXPECT_FALSE(bus.next()) << "more than one frame was sent";
    }

    // Addresses `from`..`to` claimed by NAMEs lower than ours (higher priority).
    void take_all(int from, int to)
    {
        for (int a = from; a <= to; a++)
            hold(a, LOWER_NAME_VALUE + static_cast<std::uint64_t>(a));
    }

    void hold(int address, std::uint64_t name)
    {
        node.claim.address_table.claimed[address] = true;
        node.claim.address_table.name[address] = name;
    }

    static constexpr std::uint64_t LOWER_NAME_VALUE = 0x0100000000000000ULL;
};

TEST_F(AddressClaim, TableStartsWithOnlyOurAddressClaimed)
{
    for (int a = 0; a < ADDRESS_TABLE_SIZE; a++)
        EXPECT_EQ(node.claim.address_table.claimed[a], a == 127) << "address " << a;
    EXPECT_EQ(node.claim.address_table.name[127], NODE_NAME);
}

TEST_F(AddressClaim, FirstClaimIsExtendedFrom127WithOurName)
{
    ASSERT_GO_ON(claim_send(node.claim, node.io, CLAIM_FAILED_INITIAL));
    expect_one_claim_from(127);
    EXPECT_FALSE(node.claim.claim_pending);
}

struct OwnAddressCase {
    const char *what;
    const std::uint8_t *name;
    std::uint8_t address_after;
    bool answered;
};

void PrintTo(const OwnAddressCase &c, std::ostream *os)
{
    *os << c.what;
}

class ClaimForOurAddress : public AddressClaim,
                           public testing::WithParamInterface<OwnAddressCase> {};

TEST_P(ClaimForOurAddress, DefendsOrMovesOn)
{
    testing::internal::CaptureStderr();
    claim_from(127, GetParam().name);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(node.claim.source_address, GetParam().address_after);
    if (GetParam().answered)
        expect_one_claim_from(GetParam().address_after);
    else
        EXPECT_FALSE(bus.next()) << "a claim with our own NAME is not answered";
    EXPECT_EQ(node.claim.node_state, NODE_CLAIMING);
}

INSTANTIATE_TEST_SUITE_P(Names, ClaimForOurAddress,
                         testing::Values(OwnAddressCase{"equal", OUR_NAME_BYTES, 127, false},
                                         OwnAddressCase{"higher", HIGHER_NAME, 127, true},
                                         OwnAddressCase{"zero", LOWER_NAME, 128, true},
                                         OwnAddressCase{"one below", JUST_BELOW, 128, true},
                                         OwnAddressCase{"lower read the standard way",
                                                        WINS_ONLY_IN_THE_STANDARD_ORDER, 128,
                                                        true}),
                         [](const auto &info) {
                             std::string s = info.param.what;
                             for (auto &c : s)
                                 if (c == ' ')
                                     c = '_';
                             return s;
                         });

TEST_F(AddressClaim, MovingTakesTheEntry)
{
    claim_from(127, LOWER_NAME);
    EXPECT_TRUE(node.claim.address_table.claimed[128]);
    EXPECT_EQ(node.claim.address_table.name[128], NODE_NAME);
    EXPECT_TRUE(node.claim.address_table.claimed[127]);
    EXPECT_EQ(node.claim.address_table.name[127], 0U);
    claim_from(128, LOWER_NAME);
    EXPECT_EQ(node.claim.source_address, 129);
    EXPECT_EQ(bus.pending(), 2);
}

TEST_F(AddressClaim, LosingSkipsAddressesTakenByOthers)
{
    take_all(128, 129);
    claim_from(127, LOWER_NAME);
    expect_one_claim_from(130);
}

TEST_F(AddressClaim, LosingTopAddressWrapsTo128)
{
    node.claim.source_address = 247;
    node.claim.address_table.claimed[127] = false;
    hold(247, NODE_NAME);
    take_all(128, 130);
    claim_from(247, LOWER_NAME);
    expect_one_claim_from(131);
}

TEST_F(AddressClaim, ExhaustionGivesUpAt254)
{
    take_all(128, 247);
    testing::internal::CaptureStderr();
    claim_from(127, LOWER_NAME);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nAddresses exhausted!\n");
    EXPECT_EQ(node.claim.source_address, 254);
    EXPECT_EQ(node.claim.node_state, NODE_CANNOT_CLAIM);
    // The Cannot Claim waits the same pseudo-random delay as one that answers a Request.
    EXPECT_FALSE(bus.next()) << "a Cannot Claim waits its delay";
    EXPECT_EQ(node.claim.cannot_claim_answers, 1);
    EXPECT_LE(node.claim.cannot_claim_due_us, START_US + 153000);
    answer_owed_cannot_claims();
    expect_one_claim_from(254);

    // Another node's Cannot Claim from 254 contests nothing: no answer, no second message.
    testing::internal::CaptureStderr();
    claim_from(254, LOWER_NAME);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(node.claim.source_address, 254);
    EXPECT_EQ(node.claim.node_state, NODE_CANNOT_CLAIM);
    EXPECT_FALSE(bus.next());

    // A Request still gets the Cannot Claim, after its delay.
    request_to(255);
    EXPECT_FALSE(bus.next());
    answer_owed_cannot_claims();
    expect_one_claim_from(254);
}

TEST_F(AddressClaim, AnotherNodeWithOurNameIsReportedOnceAndOtherwiseIgnored)
{
    const AddressTable before = node.claim.address_table;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        claim_from(127, OUR_NAME_BYTES);
        claim_from(200, OUR_NAME_BYTES);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) +
                  ": another node claims address 127 with this node's NAME\n");
    EXPECT_EQ(node.claim.source_address, 127);
    EXPECT_FALSE(bus.next());
    EXPECT_EQ(std::memcmp(&before, &node.claim.address_table, sizeof before), 0);
}

TEST_F(AddressClaim, RunningNodeStaysRunningWhenItMoves)
{
    node.claim.node_state = NODE_RUNNING;
    claim_from(127, LOWER_NAME);
    EXPECT_EQ(node.claim.node_state, NODE_RUNNING);
    EXPECT_EQ(node.claim.source_address, 128);
}

struct OtherAddressCase {
    std::uint8_t source;
    const std::uint8_t *name;
    bool entered; // for sources with an entry in 0..253: claimed, with the claim's NAME
};

void PrintTo(const OtherAddressCase &c, std::ostream *os)
{
    *os << "from " << int(c.source) << (c.entered ? " entered" : " not entered");
}

class ClaimForAnotherAddress : public AddressClaim,
                               public testing::WithParamInterface<OtherAddressCase> {};

TEST_P(ClaimForAnotherAddress, EveryClaimIsEnteredWithItsName)
{
    const OtherAddressCase c = GetParam();
    const AddressTable before = node.claim.address_table;
    claim_from(c.source, c.name);
    EXPECT_EQ(node.claim.source_address, 127);
    EXPECT_EQ(bus.pending(), 0) << "a claim for another address is never answered";
    for (int a = 0; a < ADDRESS_TABLE_SIZE; a++) {
        const bool want = a == c.source ? c.entered : before.claimed[a];
        EXPECT_EQ(node.claim.address_table.claimed[a], want) << "address " << a;
    }
    if (c.entered) {
        EXPECT_EQ(node.claim.address_table.name[c.source], name_from_data(c.name));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ClaimForAnotherAddress,
    testing::Values(
        OtherAddressCase{200, LOWER_NAME, true}, OtherAddressCase{200, JUST_BELOW, true},
        OtherAddressCase{200, OUR_NAME_BYTES, false}, OtherAddressCase{200, HIGHER_NAME, true},
        OtherAddressCase{200, WINS_ONLY_IN_THE_STANDARD_ORDER, true},
        OtherAddressCase{128, LOWER_NAME, true}, OtherAddressCase{247, LOWER_NAME, true},
        OtherAddressCase{0, LOWER_NAME, true}, OtherAddressCase{126, LOWER_NAME, true},
        OtherAddressCase{248, LOWER_NAME, true}, OtherAddressCase{253, LOWER_NAME, true},
        OtherAddressCase{254, LOWER_NAME, false}, OtherAddressCase{255, LOWER_NAME, false}));

TEST_F(AddressClaim, TakenEntryIsPassedOverLater)
{
    claim_from(128, JUST_BELOW);
    claim_from(127, LOWER_NAME);
    expect_one_claim_from(129);
}

struct RequestCase {
    std::uint8_t holding;
    std::uint8_t destination;
    bool answered;
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
    *os << "holding " << int(c.holding) << " to " << int(c.destination);
}

class Request : public AddressClaim, public testing::WithParamInterface<RequestCase> {};

TEST_P(Request, AnsweredWhenToAllOrToUs)
{
    node.claim.source_address = GetParam().holding;
    request_to(GetParam().destination);
    if (GetParam().holding == J1939_NULL_ADDRESS) {
        EXPECT_FALSE(bus.next()) << "a Cannot Claim waits its delay";
        answer_owed_cannot_claims();
    }
    if (GetParam().answered)
        expect_one_claim_from(GetParam().holding);
    else
        EXPECT_FALSE(bus.next());
}

INSTANTIATE_TEST_SUITE_P(Destinations, Request,
                         testing::Values(RequestCase{127, 255, true}, RequestCase{127, 127, true},
                                         RequestCase{127, 128, false}, RequestCase{127, 0, false},
                                         RequestCase{254, 254, true}, RequestCase{254, 255, true},
                                         RequestCase{130, 127, false}));

TEST_F(AddressClaim, RefusedClaimStaysPendingUntilTheQueueDrains)
{
    const int queued = bus.fill();
    ASSERT_GT(queued, 0);
    testing::internal::CaptureStderr();
    ASSERT_GO_ON(claim_send(node.claim, node.io, CLAIM_FAILED_INITIAL))
        << "a full queue is no reason to stop";
    EXPECT_TRUE(node.claim.claim_pending);
    ASSERT_GO_ON(claim_send_pending(node.claim, node.io));
    EXPECT_TRUE(node.claim.claim_pending);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find("CAN transmit refused"), std::string::npos) << refused;
    EXPECT_EQ(refused.find('\n'), refused.size() - 1) << "one line for the whole episode";

    // The address changes while the claim waits: the claim that goes out is for the new one.
    node.claim.source_address = 140;
    for (int i = 0; i < queued; i++)
        ASSERT_TRUE(bus.next());
    testing::internal::CaptureStderr();
    ASSERT_GO_ON(claim_send_pending(node.claim, node.io));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CAN transmit resumed"),
              std::string::npos);
    EXPECT_FALSE(node.claim.claim_pending);
    expect_one_claim_from(140);
    ASSERT_GO_ON(claim_send_pending(node.claim, node.io));
    EXPECT_FALSE(bus.next()) << "nothing is pending any more";
}

// The move and the table, on the pure decision: a fresh table for each case.
constexpr std::uint64_t LOWER = 0x0100000000000000ULL; // + address: lower than ours, distinct
constexpr std::uint64_t H1 = NODE_NAME + 1;
constexpr std::uint64_t H2 = NODE_NAME + 2;
constexpr std::uint64_t H3 = ~0ULL;

struct Holder {
    std::uint8_t address;
    std::uint64_t name;
};

struct MoveCase {
    const char *what;
    std::uint8_t own;
    int lower_from, lower_to; // held by lower NAMEs (0, -1: none)
    Holder others[3];         // address 0: unused
    std::uint8_t expected;
};

void PrintTo(const MoveCase &c, std::ostream *os)
{
    *os << c.what;
}

class Move : public testing::TestWithParam<MoveCase> {};

TEST_P(Move, GoesToAnUnclaimedAddressFirst)
{
    const MoveCase &c = GetParam();
    AddressTable table = address_table_init(c.own, NODE_NAME);
    for (int a = c.lower_from; a <= c.lower_to; a++) {
        table.claimed[a] = true;
        table.name[a] = LOWER + static_cast<std::uint64_t>(a);
    }
    for (const Holder &h : c.others) {
        if (h.address != 0) {
            table.claimed[h.address] = true;
            table.name[h.address] = h.name;
        }
    }
    std::uint8_t own = c.own;
    const ClaimOutcome outcome = handle_address_claimed(own, NODE_NAME, c.own, 0, table);
    EXPECT_EQ(own, c.expected);
    EXPECT_TRUE(outcome.send_claim);
    EXPECT_EQ(outcome.exhausted, c.expected == J1939_NULL_ADDRESS);
    EXPECT_TRUE(table.claimed[c.own]);
    EXPECT_EQ(table.name[c.own], 0U) << "the winner holds our old address";
    if (c.expected != J1939_NULL_ADDRESS) {
        EXPECT_TRUE(table.claimed[c.expected]);
        EXPECT_EQ(table.name[c.expected], NODE_NAME);
    }
    int ours = 0;
    for (int a = 0; a < ADDRESS_TABLE_SIZE; a++)
        ours += table.claimed[a] && table.name[a] == NODE_NAME;
    EXPECT_EQ(ours, c.expected == J1939_NULL_ADDRESS ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Move,
    testing::Values(MoveCase{"next_unclaimed", 127, 0, -1, {}, 128},
                    MoveCase{"unclaimed_before_a_higher_holder", 127, 0, -1, {{128, H1}}, 129},
                    MoveCase{"unclaimed_past_lower_holders", 127, 128, 140, {}, 141},
                    MoveCase{"wraps_from_247", 247, 128, 129, {}, 130},
                    MoveCase{"wraps_past_a_higher_holder", 200, 201, 247, {{128, H3}}, 129},
                    MoveCase{"unclaimed_below_own_after_the_wrap", 130, 131, 247, {{128, H1}}, 129},
                    MoveCase{"all_claimed_the_highest_name_above_ours",
                             127,
                             128,
                             247,
                             {{140, H1}, {150, H3}, {160, H2}},
                             150},
                    MoveCase{
                        "all_claimed_a_higher_name_below_own", 200, 128, 247, {{130, H1}}, 130},
                    MoveCase{"all_claimed_by_lower_names", 127, 128, 247, {}, J1939_NULL_ADDRESS},
                    MoveCase{"127_is_never_a_move", 128, 129, 247, {}, J1939_NULL_ADDRESS}),
    [](const auto &info) { return std::string(info.param.what); });

struct Claim {
    std::uint8_t address;
    std::uint64_t name;
};

struct TableCase {
    const char *what;
    Claim claims[3]; // in order; name 0 with address 0: unused
    Holder expected[2];
    std::uint8_t unclaimed; // an address that must have no entry afterwards; 0: none
};

void PrintTo(const TableCase &c, std::ostream *os)
{
    *os << c.what;
}

class Table : public testing::TestWithParam<TableCase> {};

TEST_P(Table, KeepsOneAddressPerName)
{
    const TableCase &c = GetParam();
    AddressTable table = address_table_init(127, NODE_NAME);
    std::uint8_t own = 127;
    for (const Claim &claim : c.claims) {
        if (claim.address != 0 || claim.name != 0)
            handle_address_claimed(own, NODE_NAME, claim.address, claim.name, table);
    }
    EXPECT_EQ(own, 127);
    for (const Holder &h : c.expected) {
        if (h.address == 0)
            continue;
        EXPECT_TRUE(table.claimed[h.address]) << int(h.address);
        EXPECT_EQ(table.name[h.address], h.name) << int(h.address);
    }
    if (c.unclaimed != 0) {
        EXPECT_FALSE(table.claimed[c.unclaimed]) << int(c.unclaimed);
    }
    EXPECT_TRUE(table.claimed[127]);
    EXPECT_EQ(table.name[127], NODE_NAME) << "our own entry";
}

INSTANTIATE_TEST_SUITE_P(
    Claims, Table,
    testing::Values(
        TableCase{
            "a_name_that_moves_leaves_its_old_entry", {{130, H1}, {131, H1}}, {{131, H1}}, 130},
        TableCase{"a_cannot_claim_clears_the_names_entry", {{130, H1}, {254, H1}}, {}, 130},
        TableCase{
            "the_lower_name_keeps_a_contested_entry", {{150, LOWER}, {150, H1}}, {{150, LOWER}}, 0},
        TableCase{
            "a_lower_name_takes_a_contested_entry", {{150, H1}, {150, LOWER}}, {{150, LOWER}}, 0},
        TableCase{"the_loser_of_a_contest_has_no_entry_until_it_claims_again",
                  {{140, H1}, {150, LOWER}, {150, H1}},
                  {{150, LOWER}},
                  140},
        TableCase{
            "a_higher_name_contesting_ours_leaves_its_old_entry", {{140, H1}, {127, H1}}, {}, 140},
        TableCase{"claims_outside_the_move_range_are_entered",
                  {{0, H1}, {253, H2}},
                  {{0, H1}, {253, H2}},
                  0}),
    [](const auto &info) { return std::string(info.param.what); });

// The address violation decision on scripted times (microseconds).
struct ViolationCase {
    const char *what;
    std::uint8_t own, source;
    AddressViolation before;
    std::int64_t now_us;
    bool claim;
};

void PrintTo(const ViolationCase &c, std::ostream *os)
{
    *os << c.what;
}

class Violation : public testing::TestWithParam<ViolationCase> {};

TEST_P(Violation, ClaimsAgainForFramesFromOurAddress)
{
    const ViolationCase &c = GetParam();
    AddressViolation v = c.before;
    EXPECT_EQ(address_violation_claim(v, c.own, c.source, c.now_us), c.claim);
    if (c.claim) {
        EXPECT_TRUE(v.answered);
        EXPECT_EQ(v.answered_us, c.now_us);
        // The next frame at the same time is within the second.
        EXPECT_FALSE(address_violation_claim(v, c.own, c.source, c.now_us));
    } else {
        EXPECT_EQ(v.answered, c.before.answered);
        EXPECT_EQ(v.answered_us, c.before.answered_us);
    }
}

constexpr AddressViolation CLAIMED_AT_0 = {true, 0, false, 0, 255};
constexpr AddressViolation ANSWERED_AT_0 = {true, -5000000, true, 0, 255};

INSTANTIATE_TEST_SUITE_P(
    Cases, Violation,
    testing::Values(
        ViolationCase{"from_our_address", 127, 127, CLAIMED_AT_0, 300000, true},
        ViolationCase{"from_another_address", 127, 128, CLAIMED_AT_0, 300000, false},
        ViolationCase{"no_claim_of_ours_yet", 140, 140, ADDRESS_VIOLATION_NONE, 0, true},
        ViolationCase{"at_254", 254, 254, CLAIMED_AT_0, 300000, false},
        ViolationCase{"250_ms_after_our_claim", 127, 127, CLAIMED_AT_0, 250000, false},
        ViolationCase{"just_over_250_ms_after_our_claim", 127, 127, CLAIMED_AT_0, 250001, true},
        ViolationCase{"a_second_after_the_last_answer", 127, 127, ANSWERED_AT_0, 1000000, false},
        ViolationCase{"just_over_a_second", 127, 127, ANSWERED_AT_0, 1000001, true},
        ViolationCase{"a_node_with_our_name_at_our_address",
                      127,
                      127,
                      {true, 0, false, 0, 127},
                      300000,
                      false},
        ViolationCase{"our_name_seen_elsewhere", 127, 127, {true, 0, false, 0, 130}, 300000, true}),
    [](const auto &info) { return std::string(info.param.what); });

// Through the receive path: which frames from our address ask for our claim.
TEST_F(AddressClaim, FramesFromOurAddressThatAreNoClaimAskForOurClaim)
{
    ASSERT_GO_ON(claim_send(node.claim, node.io, CLAIM_FAILED_INITIAL)); // at START_US
    ASSERT_TRUE(bus.next());
    const auto frame_at = [&](std::int64_t after_us, canid_t id, std::uint8_t len) {
        scripted_clock_set(START_US + after_us);
        can_frame f{};
        f.can_id = id | CAN_EFF_FLAG;
        f.len = len;
        EXPECT_GO_ON(dispatch_frame(node, f, 0));
    };
    frame_at(100000, 0x1CFE407F, 8); // Lighting Data from 127, before our claim could be read
    EXPECT_FALSE(bus.next());
    frame_at(300000, 0x1CFE407F, 8);
    expect_one_claim_from(127);
    frame_at(900000, 0x18FEF17F, 8); // CCVS from 127, within the second
    EXPECT_FALSE(bus.next());
    frame_at(1400000, 0x18FEF17F, 2); // too short for its fields: not acted on
    EXPECT_FALSE(bus.next());
    frame_at(1400000, 0x18FEF180, 8); // from 128
    EXPECT_FALSE(bus.next());
    frame_at(1400000, 0x18FEF17F, 8);
    expect_one_claim_from(127);

    // Lost to a lower NAME: not to 128, which a frame came from; and frames from the old
    // address are the winner's.
    scripted_clock_set(START_US + 3000000);
    claim_from(127, LOWER_NAME);
    expect_one_claim_from(129);
    frame_at(4000000, 0x1CFE407F, 8);
    EXPECT_FALSE(bus.next());
    frame_at(4000000, 0x1CFE4081, 8);
    expect_one_claim_from(129);
}

TEST_F(AddressClaim, NoViolationClaimWhereANodeWithOurNameClaimed)
{
    testing::internal::CaptureStderr();
    claim_from(127, OUR_NAME_BYTES);
    testing::internal::GetCapturedStderr();
    scripted_clock_set(START_US + 2000000);
    can_frame f{};
    f.can_id = 0x1CFE407F | CAN_EFF_FLAG;
    f.len = 8;
    EXPECT_GO_ON(dispatch_frame(node, f, 0));
    EXPECT_FALSE(bus.next()) << "claims cannot settle it";
}

// A defence within 250 ms of our own claim: the claimer may have sent before it read ours, and
// ours answers it (one more goes out when the window is over, below). A fleet started at once made
// every contender answer every higher claim it heard (a hundred claims a node at 20 nodes).
TEST_F(AddressClaim, HigherClaimSoonAfterOursIsNotAnsweredLaterOneIs)
{
    ASSERT_GO_ON(claim_send(node.claim, node.io, CLAIM_FAILED_INITIAL));
    expect_one_claim_from(127);
    scripted_clock_set(START_US + VIOLATION_SETTLE_US);
    claim_from(127, HIGHER_NAME);
    EXPECT_FALSE(bus.next()) << "our claim of 250 ms ago answers it";
    EXPECT_EQ(node.claim.source_address, 127);
    scripted_clock_set(START_US + VIOLATION_SETTLE_US + 1);
    claim_from(127, HIGHER_NAME);
    expect_one_claim_from(127);
    scripted_clock_set(START_US + VIOLATION_SETTLE_US + 2);
    claim_from(127, JUST_BELOW);
    expect_one_claim_from(128); // a lost contest moves at once, whenever our last claim was
}

// The defence held back goes out once, in the first pass after the window of our last claim,
// for however many higher claims came in it; a claim of ours in between answers them instead,
// and a claimer heard claiming elsewhere since needs none.
TEST_F(AddressClaim, HigherClaimsSoonAfterOursGetOneDefenceWhenTheWindowIsOver)
{
    const struct {
        const char *what;
        int higher_claims;      // in the window, 100 ms after our claim
        bool request_in_window; // a Request for claims answered 200 ms after our claim
        bool claimer_moves;     // the claimer claims 130 next: it read ours and needs none
    } cases[] = {
        {"one higher claim", 1, false, false},
        {"the same claimer three times", 3, false, false},
        {"a claim for a Request answers them", 2, true, false},
        {"the claimer moved on", 1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scripted_clock_set(START_US);
        ASSERT_GO_ON(claim_send(node.claim, node.io, CLAIM_FAILED_INITIAL));
        expect_one_claim_from(127);
        scripted_clock_set(START_US + 100000);
        for (int n = 0; n < c.higher_claims; n++)
            claim_from(127, HIGHER_NAME);
        EXPECT_FALSE(bus.next()) << "not at once";
        if (c.claimer_moves)
            claim_from(130, HIGHER_NAME);
        const bool owed = !c.request_in_window && !c.claimer_moves;
        if (c.request_in_window) {
            scripted_clock_set(START_US + 200000);
            request_to(127);
            expect_one_claim_from(127);
        }
        testing::internal::CaptureStdout(); // the status line
        // A defence owed wakes the loop at the end of the window.
        if (owed) {
            EXPECT_EQ(node_next_wake_us(node, monotonic_us()), START_US + VIOLATION_SETTLE_US + 1);
        }
        scripted_clock_set(START_US + VIOLATION_SETTLE_US);
        EXPECT_GO_ON(node_periodic_outputs(node, monotonic_us()));
        EXPECT_FALSE(bus.next()) << "not within the window";
        scripted_clock_set(node.claim.violation.claim_us + VIOLATION_SETTLE_US + 1);
        EXPECT_GO_ON(node_periodic_outputs(node, monotonic_us()));
        if (owed) {
            expect_one_claim_from(127);
        } else {
            EXPECT_FALSE(bus.next()) << "answered, or moved on: no defence owed";
        }
        scripted_clock_set(monotonic_us() + VIOLATION_SETTLE_US + 1);
        EXPECT_GO_ON(node_periodic_outputs(node, monotonic_us()));
        EXPECT_FALSE(bus.next()) << "one defence, not one a claim";
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(node.claim.source_address, 127);
    }
}

TEST(AddressDefence, DueWithoutAClaimOrMoreThan250MsAfterIt)
{
    const struct {
        bool claimed;
        std::int64_t claim_us;
        std::int64_t now_us;
        bool due;
    } cases[] = {
        {false, 0, 0, true},
        {true, 1000000, 1000000, false},
        {true, 1000000, 1000000 + VIOLATION_SETTLE_US, false},
        {true, 1000000, 1000000 + VIOLATION_SETTLE_US + 1, true},
    };
    for (const auto &c : cases) {
        AddressViolation violation = ADDRESS_VIOLATION_NONE;
        violation.claimed = c.claimed;
        violation.claim_us = c.claim_us;
        EXPECT_EQ(address_defence_due(violation, c.now_us), c.due)
            << "claim at " << c.claim_us << ", now " << c.now_us;
    }
}

// The losers of one contest that move together: on their second loss, to a LOWER NAME of that
// contest, each goes to the address its rank among the contest's NAMEs gives it. Our NAME is
// NODE_NAME; LOWER + k are lower, OTHER + k lower too but never in the contest.
constexpr std::uint64_t OTHER = 0x0200000000000000ULL;

struct HeardClaim {
    std::uint8_t address; // 0: the end of the list
    std::uint64_t name;
};

struct HerdCase {
    const char *what;
    int others_from, others_to; // claimed by OTHER + address before the contest (0, -1: none)
    HeardClaim heard[8];        // in the order heard
    std::uint8_t expected;
};

void PrintTo(const HerdCase &c, std::ostream *os)
{
    *os << c.what;
}

class Herd : public testing::TestWithParam<HerdCase> {};

TEST_P(Herd, SecondLossGoesByRank)
{
    const HerdCase &c = GetParam();
    AddressTable table = address_table_init(127, NODE_NAME);
    std::uint8_t own = 127;
    for (int a = c.others_from; a <= c.others_to; a++)
        handle_address_claimed(own, NODE_NAME, static_cast<std::uint8_t>(a),
                               OTHER + static_cast<std::uint64_t>(a), table);
    for (const HeardClaim &h : c.heard) {
        if (h.address == 0)
            break;
        handle_address_claimed(own, NODE_NAME, h.address, h.name, table);
    }
    EXPECT_EQ(own, c.expected);
    if (c.expected != J1939_NULL_ADDRESS) {
        EXPECT_TRUE(table.claimed[c.expected]);
        EXPECT_EQ(table.name[c.expected], NODE_NAME);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contests, Herd,
    testing::Values(
        HerdCase{"one_winner_moves_to_the_next_free_address", 0, -1, {{127, LOWER + 1}}, 128},
        HerdCase{"a_fellow_loser_takes_our_next_address_we_go_by_rank",
                 0,
                 -1,
                 {{127, LOWER + 1}, {127, LOWER + 2}, {127, LOWER + 3}, {128, LOWER + 2}},
                 130},
        HerdCase{"higher_names_of_the_contest_do_not_count",
                 0,
                 -1,
                 {{127, LOWER + 1}, {127, H1}, {127, LOWER + 3}, {127, H2}, {128, LOWER + 3}},
                 129},
        HerdCase{"a_name_from_outside_the_contest_is_the_usual_move",
                 0,
                 -1,
                 {{127, LOWER + 1}, {127, LOWER + 2}, {127, LOWER + 3}, {128, OTHER}},
                 129},
        HerdCase{"rank_one_is_the_usual_move", 0, -1, {{127, LOWER + 1}, {128, LOWER + 1}}, 129},
        HerdCase{"addresses_of_others_are_not_counted",
                 129,
                 130,
                 {{127, LOWER + 1}, {127, LOWER + 2}, {127, LOWER + 3}, {128, LOWER + 2}},
                 132},
        HerdCase{"fewer_addresses_than_names_below_ours_gives_up",
                 130,
                 247,
                 {{127, LOWER + 1}, {127, LOWER + 2}, {127, LOWER + 3}, {128, LOWER + 2}},
                 J1939_NULL_ADDRESS},
        HerdCase{"once_per_contest_then_the_usual_move",
                 0,
                 -1,
                 {{127, LOWER + 1},
                  {127, LOWER + 2},
                  {127, LOWER + 3},
                  {128, LOWER + 2},
                  {130, LOWER + 3}},
                 131}),
    [](const auto &info) { return std::string(info.param.what); });

// The Cannot Claim delay: 0.6 ms times a random byte.
TEST(CannotClaimDelay, IsZeroTo153Milliseconds)
{
    const struct {
        std::uint8_t byte;
        std::int64_t after_us;
    } cases[] = {{0, 0}, {1, 600}, {128, 76800}, {255, 153000}};
    for (const auto &c : cases)
        EXPECT_EQ(cannot_claim_due_us(5000000, c.byte), 5000000 + c.after_us) << int(c.byte);
}

TEST(CannotClaimDelay, RandomBytesCoverEveryValueAndDifferByName)
{
    std::uint32_t state = claim_random_seed(NODE_NAME, 0);
    bool seen[256] = {};
    for (int i = 0; i < 8192; i++)
        seen[claim_random_byte(state)] = true;
    for (int b = 0; b < 256; b++)
        EXPECT_TRUE(seen[b]) << "byte " << b;
    EXPECT_NE(state, 0U);

    std::uint32_t a = claim_random_seed(0x2000000000000001ULL, 0);
    std::uint32_t b = claim_random_seed(0x2000000000000002ULL, 0);
    int same = 0;
    for (int i = 0; i < 16; i++)
        same += claim_random_byte(a) == claim_random_byte(b);
    EXPECT_LT(same, 4) << "NAMEs one apart draw different delays";
    EXPECT_NE(claim_random_seed(NODE_NAME, 1), claim_random_seed(NODE_NAME, 2));
    for (const std::uint64_t name :
         {std::uint64_t{0}, std::uint64_t{NODE_NAME}, std::uint64_t{~0ULL}})
        EXPECT_NE(claim_random_seed(name, 0), 0U);
}

TEST_F(AddressClaim, CannotClaimAnswersARequestAfterItsDelay)
{
    node.claim.source_address = J1939_NULL_ADDRESS;
    node.claim.node_state = NODE_CANNOT_CLAIM;
    node.claim.random_state = 12345;
    std::uint32_t draw = node.claim.random_state;
    const std::int64_t first_due = START_US + 600 * claim_random_byte(draw);
    const std::int64_t second_delay = 600 * claim_random_byte(draw);

    request_to(255);
    scripted_clock_set(START_US + 1000); // a second Request within the delay is owed too
    request_to(254);
    EXPECT_FALSE(bus.next()) << "nothing at once";
    EXPECT_EQ(node.claim.cannot_claim_answers, 2);
    EXPECT_EQ(node.claim.cannot_claim_due_us, first_due);
    EXPECT_LE(node_next_wake_us(node, START_US), first_due) << "the loop wakes for it";

    testing::internal::CaptureStdout();
    if (first_due > START_US + 1000) {
        scripted_clock_set(first_due - 1);
        EXPECT_GO_ON(node_periodic_outputs(node, first_due - 1));
        EXPECT_FALSE(bus.next()) << "not before its time";
    }
    scripted_clock_set(first_due);
    EXPECT_GO_ON(node_periodic_outputs(node, first_due));
    testing::internal::GetCapturedStdout();
    expect_one_claim_from(254);
    EXPECT_EQ(node.claim.cannot_claim_answers, 1);
    EXPECT_EQ(node.claim.cannot_claim_due_us, first_due + second_delay)
        << "a new delay for the next";
    answer_owed_cannot_claims();
    expect_one_claim_from(254);
    EXPECT_EQ(node.claim.cannot_claim_answers, 0);
    EXPECT_GT(node_next_wake_us(node, first_due + second_delay), first_due + second_delay);
}

TEST_F(AddressClaim, CannotClaimOwesAtMostAFewAnswers)
{
    node.claim.source_address = J1939_NULL_ADDRESS;
    node.claim.node_state = NODE_CANNOT_CLAIM;
    for (int i = 0; i < 3 * CANNOT_CLAIM_ANSWERS_MAX; i++)
        request_to(255);
    EXPECT_EQ(node.claim.cannot_claim_answers, CANNOT_CLAIM_ANSWERS_MAX);
    answer_owed_cannot_claims();
    EXPECT_EQ(bus.pending(), CANNOT_CLAIM_ANSWERS_MAX);
}

// A claim that cannot be written fails the pass with the message the node ends with.
TEST_F(AddressClaim, FailedContestClaimFailsThePass)
{
    node.io.node_socket = -1;
    can_frame f{};
    f.can_id = 0x98EEFF7Fu;
    f.len = 8;
    std::memcpy(f.data, LOWER_NAME, 8);
    EXPECT_FAILS(dispatch_frame(node, f, 0), "could not sent claim for request", EBADF);
}

TEST_F(AddressClaim, FailedRequestAnswerFailsThePass)
{
    node.io.node_socket = -1;
    can_frame f{};
    f.can_id = 0x98EAFF21u;
    f.len = 3;
    f.data[1] = 0xEE;
    EXPECT_FAILS(dispatch_frame(node, f, 0), "could not sent claim for request", EBADF);
}

} // namespace
