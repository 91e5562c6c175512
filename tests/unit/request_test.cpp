#include <cstring>

#include <gtest/gtest.h>

#include "j1939/diagnostics.h"
#include "j1939/identification.h"
#include "j1939/messages.h"
#include "j1939/request.h"
#include "node/node.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "node/transmit.h"
#include "tests/unit/frame_pair.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/test_node.h"

namespace {

constexpr std::uint32_t PGN_ENGINE_HOURS = 65253; // something the node does not have
constexpr std::uint8_t REQUESTER = 0x21;

// MESSAGE: the message in one frame, to all; ANNOUNCED: the first frame of its transport, BAM
// for a Request to all, RTS to the requester for one to us; ACK: a positive Acknowledgment.
enum Answer { NOTHING, CLAIM, LIGHTING, NACK, MESSAGE, ANNOUNCED, ACK };

struct RequestCase {
    const char *what;
    NodeState state;
    std::uint8_t destination;
    std::uint32_t pgn;
    std::uint8_t length;
    Answer answer;
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
    *os << c.what;
}

// A Request through the node's receive path, and what went out in answer.
class RequestAnswers : public NodeCase, public testing::WithParamInterface<RequestCase> {
protected:
    RequestAnswers() : NodeCase({.start_us = 1000000}) {}
    void SetUp() override
    {
        NodeCase::SetUp();
        node.lamps.light_state.led[0] = 1;
        node.lamps.light_state.led[3] = 1;
    }
    void request(std::uint8_t destination, std::uint32_t pgn, std::uint8_t length)
    {
        can_frame f{};
        f.can_id = 0x98EA0000u | (canid_t{destination} << 8) | REQUESTER;
        f.len = length;
        f.data[0] = static_cast<std::uint8_t>(pgn & 0xFF);
        f.data[1] = static_cast<std::uint8_t>((pgn >> 8) & 0xFF);
        f.data[2] = static_cast<std::uint8_t>((pgn >> 16) & 0xFF);
        EXPECT_GO_ON(dispatch_frame(node, f, 0));
    }
};

TEST_P(RequestAnswers, ByPgnDestinationAndState)
{
    const RequestCase c = GetParam();
    node.claim.node_state = c.state;
    if (c.state == NODE_CANNOT_CLAIM)
        node.claim.source_address = 254;
    request(c.destination, c.pgn, c.length);
    if (c.state == NODE_CANNOT_CLAIM && node.claim.cannot_claim_answers > 0) {
        // From 254 the claim waits its random delay; the periodic pass then sends it.
        EXPECT_EQ(bus.pending(), 0);
        scripted_clock_set(node.claim.cannot_claim_due_us);
        testing::internal::CaptureStdout();
        EXPECT_GO_ON(node_periodic_outputs(node, node.claim.cannot_claim_due_us));
        testing::internal::GetCapturedStdout();
    }

    const auto f = bus.next();
    EXPECT_FALSE(bus.next()) << "one answer at most";
    if (c.answer == NOTHING) {
        EXPECT_FALSE(f) << std::hex << "sent " << f->can_id;
        return;
    }
    ASSERT_TRUE(f) << "no answer";
    const std::uint8_t from = node.claim.source_address;
    switch (c.answer) {
    case CLAIM: {
        EXPECT_EQ(f->can_id, 0x98EEFF00u | from);
        std::uint8_t name[8];
        name_to_data(NODE_NAME, name);
        EXPECT_EQ(std::memcmp(f->data, name, 8), 0);
        break;
    }
    case LIGHTING: {
        EXPECT_EQ(f->can_id, 0x9CFE4000u | from);
        const std::uint8_t lamps[8] = {0, 0xFF, 0, 0, 0, 0, 0, 0xFF};
        EXPECT_EQ(std::memcmp(f->data, lamps, 8), 0) << "the lamps as they are now";
        break;
    }
    case NACK: {
        EXPECT_EQ(f->can_id, 0x98E8FF00u | from) << "to all, priority 6";
        EXPECT_EQ(f->len, 8);
        const std::uint8_t nack[8] = {0x01,
                                      0xFF,
                                      0xFF,
                                      0xFF,
                                      REQUESTER,
                                      static_cast<std::uint8_t>(c.pgn & 0xFF),
                                      static_cast<std::uint8_t>((c.pgn >> 8) & 0xFF),
                                      static_cast<std::uint8_t>(c.pgn >> 16)};
        EXPECT_EQ(std::memcmp(f->data, nack, 8), 0);
        break;
    }
    case MESSAGE:
        EXPECT_EQ(f->can_id, 0x98000000u | (c.pgn << 8) | from) << "priority 6, to all";
        EXPECT_EQ(f->len, 8);
        EXPECT_EQ(f->data[1], 0xFF) << "no lamp flashes";
        break;
    case ANNOUNCED: {
        const bool to_all = c.destination == 255;
        EXPECT_EQ(f->can_id, 0x9CEC0000u | (to_all ? 0xFF00u : REQUESTER << 8) | from);
        EXPECT_EQ(f->data[0], to_all ? TP_CM_BAM : TP_CM_RTS);
        EXPECT_GT(f->data[1] | f->data[2] << 8, 8) << "longer than a frame";
        EXPECT_EQ(f->data[5] | f->data[6] << 8 | f->data[7] << 16, static_cast<int>(c.pgn));
        break;
    }
    case ACK: {
        EXPECT_EQ(f->can_id, 0x98E8FF00u | from) << "to all, priority 6";
        const std::uint8_t ack[8] = {0x00, 0xFF, 0xFF, 0xFF, REQUESTER, 0xCC, 0xFE, 0x00};
        EXPECT_EQ(std::memcmp(f->data, ack, 8), 0);
        break;
    }
    case NOTHING:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestAnswers,
    testing::Values(
        RequestCase{"claim_to_all_running", NODE_RUNNING, 255, PGN_ADDRESS_CLAIMED, 3, CLAIM},
        RequestCase{"claim_to_us_running", NODE_RUNNING, 127, PGN_ADDRESS_CLAIMED, 3, CLAIM},
        RequestCase{"claim_to_us_claiming", NODE_CLAIMING, 127, PGN_ADDRESS_CLAIMED, 3, CLAIM},
        RequestCase{"claim_to_all_cannot_claim", NODE_CANNOT_CLAIM, 255, PGN_ADDRESS_CLAIMED, 3,
                    CLAIM},
        RequestCase{"claim_to_another", NODE_RUNNING, 128, PGN_ADDRESS_CLAIMED, 3, NOTHING},
        RequestCase{"claim_eight_bytes", NODE_RUNNING, 255, PGN_ADDRESS_CLAIMED, 8, CLAIM},
        RequestCase{"claim_two_bytes", NODE_RUNNING, 255, PGN_ADDRESS_CLAIMED, 2, NOTHING},
        RequestCase{"lighting_to_all_running", NODE_RUNNING, 255, PGN_LIGHTING_DATA, 3, LIGHTING},
        RequestCase{"lighting_to_us_running", NODE_RUNNING, 127, PGN_LIGHTING_DATA, 3, LIGHTING},
        RequestCase{"lighting_to_us_claiming", NODE_CLAIMING, 127, PGN_LIGHTING_DATA, 3, NOTHING},
        RequestCase{"lighting_to_all_cannot_claim", NODE_CANNOT_CLAIM, 255, PGN_LIGHTING_DATA, 3,
                    NOTHING},
        RequestCase{"lighting_to_another", NODE_RUNNING, 128, PGN_LIGHTING_DATA, 3, NOTHING},
        RequestCase{"other_to_us_running", NODE_RUNNING, 127, PGN_ENGINE_HOURS, 3, NACK},
        RequestCase{"other_to_all_running", NODE_RUNNING, 255, PGN_ENGINE_HOURS, 3, NOTHING},
        RequestCase{"other_to_us_claiming", NODE_CLAIMING, 127, PGN_ENGINE_HOURS, 3, NOTHING},
        RequestCase{"other_to_254_cannot_claim", NODE_CANNOT_CLAIM, 254, PGN_ENGINE_HOURS, 3,
                    NOTHING},
        RequestCase{"other_to_us_two_bytes", NODE_RUNNING, 127, PGN_ENGINE_HOURS, 2, NOTHING},
        RequestCase{"dm1_to_all_running", NODE_RUNNING, 255, PGN_DM1, 3, MESSAGE},
        RequestCase{"dm1_to_us_running", NODE_RUNNING, 127, PGN_DM1, 3, MESSAGE},
        RequestCase{"dm1_to_us_claiming", NODE_CLAIMING, 127, PGN_DM1, 3, NOTHING},
        RequestCase{"dm1_to_all_cannot_claim", NODE_CANNOT_CLAIM, 255, PGN_DM1, 3, NOTHING},
        RequestCase{"dm1_to_another", NODE_RUNNING, 128, PGN_DM1, 3, NOTHING},
        RequestCase{"dm2_to_all_running", NODE_RUNNING, 255, PGN_DM2, 3, MESSAGE},
        RequestCase{"dm2_to_us_running", NODE_RUNNING, 127, PGN_DM2, 3, MESSAGE},
        RequestCase{"dm2_to_us_claiming", NODE_CLAIMING, 127, PGN_DM2, 3, NOTHING},
        RequestCase{"dm3_to_us_running", NODE_RUNNING, 127, PGN_DM3, 3, ACK},
        RequestCase{"dm3_to_all_running", NODE_RUNNING, 255, PGN_DM3, 3, NOTHING},
        RequestCase{"dm3_to_us_claiming", NODE_CLAIMING, 127, PGN_DM3, 3, NOTHING},
        RequestCase{"dm3_to_another", NODE_RUNNING, 128, PGN_DM3, 3, NOTHING},
        RequestCase{"software_id_to_all_running", NODE_RUNNING, 255, PGN_SOFTWARE_IDENTIFICATION, 3,
                    ANNOUNCED},
        RequestCase{"software_id_to_us_running", NODE_RUNNING, 127, PGN_SOFTWARE_IDENTIFICATION, 3,
                    ANNOUNCED},
        RequestCase{"software_id_to_us_claiming", NODE_CLAIMING, 127, PGN_SOFTWARE_IDENTIFICATION,
                    3, NOTHING},
        RequestCase{"software_id_to_all_cannot_claim", NODE_CANNOT_CLAIM, 255,
                    PGN_SOFTWARE_IDENTIFICATION, 3, NOTHING},
        RequestCase{"ecu_id_to_all_running", NODE_RUNNING, 255, PGN_ECU_IDENTIFICATION, 3,
                    ANNOUNCED},
        RequestCase{"ecu_id_to_us_running", NODE_RUNNING, 127, PGN_ECU_IDENTIFICATION, 3,
                    ANNOUNCED},
        RequestCase{"ecu_id_to_another", NODE_RUNNING, 128, PGN_ECU_IDENTIFICATION, 3, NOTHING},
        RequestCase{"commanded_address_to_us_running", NODE_RUNNING, 127, 65240, 3, NACK}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(RequestAnswers, LightingDataAnswerLeavesThePacingAlone)
{
    node.claim.node_state = NODE_RUNNING;
    node.lamps.broadcast_timer = 123456;
    request(255, PGN_LIGHTING_DATA, 3);
    EXPECT_TRUE(bus.next());
    EXPECT_EQ(node.lamps.broadcast_timer, 123456);
}

TEST(RequestPgn, IsReadLeastSignificantByteFirst)
{
    const std::uint8_t data[8] = {0x00, 0xEE, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(request_pgn(data), 60928u);
    const std::uint8_t high[8] = {0x01, 0x02, 0x03};
    EXPECT_EQ(request_pgn(high), 0x030201u);
}

} // namespace
