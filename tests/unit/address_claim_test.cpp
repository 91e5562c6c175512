#include <cstring>

#include <gtest/gtest.h>

#include "j1939/address_claim.h"
#include "j1939/messages.h"
#include "node/node.h"
#include "node/receive.h"
#include "node/transmit.h"
#include "tests/unit/frame_pair.h"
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

class AddressClaim : public testing::Test {
protected:
    void SetUp() override { node_setup(node, bus.node, NODE_NAME); }

    // An Address Claimed from `source` carrying `name`, through the node's receive path.
    void claim_from(std::uint8_t source, const std::uint8_t name[8])
    {
        can_frame f{};
        f.can_id = 0x98EEFF00u | source;
        f.len = 8;
        std::memcpy(f.data, name, 8);
        dispatch_frame(node, f, 0);
    }

    // A Request for Address Claimed to `destination`, from 0x21.
    void request_to(std::uint8_t destination)
    {
        can_frame f{};
        f.can_id = 0x98EA0021u | (canid_t{destination} << 8);
        f.len = 3;
        f.data[0] = 0x00;
        f.data[1] = 0xEE;
        dispatch_frame(node, f, 0);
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

    void take_all(int from, int to)
    {
        for (int a = from; a <= to; a++)
            node.address_table.is_free[a] = false;
    }

    TestNode test_node;
    FramePair &bus = test_node.bus;
    Node &node = test_node.node;
};

TEST_F(AddressClaim, TableStartsWith128To247Free)
{
    for (int a = 0; a < ADDRESS_TABLE_SIZE; a++)
        EXPECT_EQ(node.address_table.is_free[a], (a >= 128 && a <= 247) ? 1 : 0) << "address " << a;
}

TEST_F(AddressClaim, FirstClaimIsExtendedFrom127WithOurName)
{
    ASSERT_TRUE(send_claim_frame(node));
    expect_one_claim_from(127);
    EXPECT_FALSE(node.claim_pending);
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
    EXPECT_EQ(node.source_address, GetParam().address_after);
    if (GetParam().answered)
        expect_one_claim_from(GetParam().address_after);
    else
        EXPECT_FALSE(bus.next()) << "a claim with our own NAME is not answered";
    EXPECT_EQ(node.node_state, NODE_CLAIMING);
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
    EXPECT_EQ(node.address_table.is_free[128], 0);
    claim_from(128, LOWER_NAME);
    EXPECT_EQ(node.source_address, 129);
    EXPECT_EQ(bus.pending(), 2);
}

TEST_F(AddressClaim, LosingSkipsAddressesTakenByOthers)
{
    node.address_table.is_free[128] = false;
    node.address_table.is_free[129] = false;
    claim_from(127, LOWER_NAME);
    expect_one_claim_from(130);
}

TEST_F(AddressClaim, LosingTopAddressWrapsTo128)
{
    node.source_address = 247;
    node.address_table.is_free[247] = false;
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
    EXPECT_EQ(node.source_address, 254);
    EXPECT_EQ(node.node_state, NODE_CANNOT_CLAIM);
    expect_one_claim_from(254);

    // Another node's Cannot Claim from 254 contests nothing: no answer, no second message.
    testing::internal::CaptureStderr();
    claim_from(254, LOWER_NAME);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(node.source_address, 254);
    EXPECT_EQ(node.node_state, NODE_CANNOT_CLAIM);
    EXPECT_FALSE(bus.next());

    // A Request still gets the Cannot Claim.
    request_to(255);
    expect_one_claim_from(254);
}

TEST_F(AddressClaim, AnotherNodeWithOurNameIsReportedOnceAndOtherwiseIgnored)
{
    const AddressTable before = node.address_table;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        claim_from(127, OUR_NAME_BYTES);
        claim_from(200, OUR_NAME_BYTES);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) +
                  ": another node claims address 127 with this node's NAME\n");
    EXPECT_EQ(node.source_address, 127);
    EXPECT_FALSE(bus.next());
    EXPECT_EQ(std::memcmp(&before, &node.address_table, sizeof before), 0);
}

TEST_F(AddressClaim, RunningNodeStaysRunningWhenItMoves)
{
    node.node_state = NODE_RUNNING;
    claim_from(127, LOWER_NAME);
    EXPECT_EQ(node.node_state, NODE_RUNNING);
    EXPECT_EQ(node.source_address, 128);
}

struct OtherAddressCase {
    std::uint8_t source;
    const std::uint8_t *name;
    std::int32_t entry_after; // for sources with an entry in 0..253
};

void PrintTo(const OtherAddressCase &c, std::ostream *os)
{
    *os << "from " << int(c.source) << " entry " << c.entry_after;
}

class ClaimForAnotherAddress : public AddressClaim,
                               public testing::WithParamInterface<OtherAddressCase> {};

TEST_P(ClaimForAnotherAddress, OnlyHigherPriorityClaimsInOurRangeTakeEntries)
{
    const OtherAddressCase c = GetParam();
    const AddressTable before = node.address_table;
    claim_from(c.source, c.name);
    EXPECT_EQ(node.source_address, 127);
    EXPECT_EQ(bus.pending(), 0) << "a claim for another address is never answered";
    for (int a = 0; a < ADDRESS_TABLE_SIZE; a++) {
        const std::int32_t want = a == c.source ? c.entry_after : before.is_free[a];
        EXPECT_EQ(node.address_table.is_free[a], want) << "address " << a;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ClaimForAnotherAddress,
    testing::Values(OtherAddressCase{200, LOWER_NAME, 0}, OtherAddressCase{200, JUST_BELOW, 0},
                    OtherAddressCase{200, OUR_NAME_BYTES, 1}, OtherAddressCase{200, HIGHER_NAME, 1},
                    OtherAddressCase{200, WINS_ONLY_IN_THE_STANDARD_ORDER, 0},
                    OtherAddressCase{128, LOWER_NAME, 0}, OtherAddressCase{247, LOWER_NAME, 0},
                    OtherAddressCase{126, LOWER_NAME, 0}, OtherAddressCase{248, LOWER_NAME, 0},
                    OtherAddressCase{253, LOWER_NAME, 0}, OtherAddressCase{254, LOWER_NAME, 0},
                    OtherAddressCase{255, LOWER_NAME, 0}));

TEST_F(AddressClaim, TakenEntryIsPassedOverLater)
{
    claim_from(128, LOWER_NAME);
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
    node.source_address = GetParam().holding;
    request_to(GetParam().destination);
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
    ASSERT_TRUE(send_claim_frame(node)) << "a full queue is no reason to stop";
    EXPECT_TRUE(node.claim_pending);
    ASSERT_TRUE(send_pending_claim(node));
    EXPECT_TRUE(node.claim_pending);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find("CAN transmit refused"), std::string::npos) << refused;
    EXPECT_EQ(refused.find('\n'), refused.size() - 1) << "one line for the whole episode";

    // The address changes while the claim waits: the claim that goes out is for the new one.
    node.source_address = 140;
    for (int i = 0; i < queued; i++)
        ASSERT_TRUE(bus.next());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(send_pending_claim(node));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CAN transmit resumed"),
              std::string::npos);
    EXPECT_FALSE(node.claim_pending);
    expect_one_claim_from(140);
    ASSERT_TRUE(send_pending_claim(node));
    EXPECT_FALSE(bus.next()) << "nothing is pending any more";
}

using AddressClaimDeathTest = AddressClaim;

TEST_F(AddressClaimDeathTest, FailedContestClaimEndsTheNode)
{
    EXPECT_EXIT((node.node_socket = -1, claim_from(127, LOWER_NAME)), testing::ExitedWithCode(1),
                "could not sent claim for request: Bad file descriptor");
}

TEST_F(AddressClaimDeathTest, FailedRequestAnswerEndsTheNode)
{
    EXPECT_EXIT((node.node_socket = -1, request_to(255)), testing::ExitedWithCode(1),
                "could not sent claim for request");
}

} // namespace
