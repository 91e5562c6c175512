#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/claim.h"
#include "node/node.h"
#include "node/paced_lines.h"
#include "node/receive.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/test_node.h"

namespace {

constexpr std::int64_t S = LINE_INTERVAL_US;

// One call on a Pacing and what it must give.
enum Call { NOTE, RELEASE };
struct Step {
    Call call;
    std::int64_t now_us;
    std::uint64_t count; // for NOTE
    std::uint64_t gives;
    std::int64_t due_after; // pacing_due_us afterwards
};

struct PacingCase {
    const char *what;
    std::vector<Step> steps;
};

void PrintTo(const PacingCase &c, std::ostream *os)
{
    *os << c.what;
}

class Paced : public testing::TestWithParam<PacingCase> {};

TEST_P(Paced, OnePerIntervalWithTheHeldCountedIn)
{
    Pacing pacing{};
    int n = 0;
    for (const Step &step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        const std::uint64_t gives = step.call == NOTE ? pacing_note(pacing, step.count, step.now_us)
                                                      : pacing_release(pacing, step.now_us);
        EXPECT_EQ(gives, step.gives);
        EXPECT_EQ(pacing_due_us(pacing), step.due_after);
    }
}

constexpr std::int64_t NONE = INT64_MAX;
const std::int64_t T = 5 * S + 123; // any start: the first one goes out whenever it comes

INSTANTIATE_TEST_SUITE_P(
    Scripts, Paced,
    testing::Values(
        PacingCase{"first_at_once", {{NOTE, T, 1, 1, NONE}}},
        PacingCase{"first_at_zero", {{NOTE, 0, 3, 3, NONE}}},
        PacingCase{"nothing_held_nothing_released",
                   {{RELEASE, T, 0, 0, NONE}, {NOTE, T, 1, 1, NONE}, {RELEASE, T + S, 0, 0, NONE}}},
        PacingCase{"held_until_the_interval_then_counted_in",
                   {{NOTE, T, 1, 1, NONE},
                    {NOTE, T + 1, 1, 0, T + S},
                    {NOTE, T + S - 1, 2, 0, T + S},
                    {NOTE, T + S, 1, 4, NONE},
                    {NOTE, T + S + 1, 1, 0, T + 2 * S}}},
        PacingCase{"released_when_due_not_before",
                   {{NOTE, T, 1, 1, NONE},
                    {NOTE, T + 10, 5, 0, T + S},
                    {RELEASE, T + S - 1, 0, 0, T + S},
                    {RELEASE, T + S, 0, 5, NONE},
                    {NOTE, T + S + 1, 1, 0, T + 2 * S},
                    {RELEASE, T + 2 * S + 7, 0, 1, NONE}}},
        PacingCase{"after_a_quiet_while_at_once_again",
                   {{NOTE, T, 1, 1, NONE}, {NOTE, T + 10 * S, 1, 1, NONE}}},
        PacingCase{"a_note_of_nothing_writes_nothing",
                   {{NOTE, T, 0, 0, NONE}, {NOTE, T, 1, 1, NONE}, {NOTE, T + S, 0, 0, NONE}}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Paced, TheIntervalIsTheRecordsOwn)
{
    Pacing claims{100000};
    EXPECT_EQ(pacing_note(claims, 1, 0), 1u);
    EXPECT_EQ(pacing_note(claims, 1, 99999), 0u);
    EXPECT_EQ(pacing_due_us(claims), 100000);
    EXPECT_EQ(pacing_note(claims, 1, 100000), 2u);
}

struct DropStep {
    std::uint32_t counter;
    std::int64_t now_us;
    std::uint64_t said; // frames the line written now reports; 0: no line
};

struct DropCase {
    const char *what;
    std::vector<DropStep> steps;
};

void PrintTo(const DropCase &c, std::ostream *os)
{
    *os << c.what;
}

class Drops : public testing::TestWithParam<DropCase> {};

TEST_P(Drops, CountSinceTheLastLineAtMostOneASecond)
{
    DropCount drops{};
    int n = 0;
    for (const DropStep &step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        EXPECT_EQ(drop_count_note(drops, step.counter, step.now_us), step.said);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counters, Drops,
    testing::Values(
        DropCase{"unchanged_says_nothing", {{0, T, 0}, {0, T + 2 * S, 0}}},
        DropCase{"first_drops_at_once", {{1234, T, 1234}}},
        DropCase{"repeated_counter_is_no_new_drop", {{7, T, 7}, {7, T + S, 0}, {7, T + 3 * S, 0}}},
        DropCase{"sooner_ones_counted_into_the_next",
                 {{10, T, 10}, {15, T + S / 2, 0}, {40, T + S - 1, 0}, {41, T + S, 31}}},
        DropCase{"across_the_wrap",
                 {{0xFFFFFFF0u, T, 0xFFFFFFF0u}, {0x10, T + S, 0x20}, {0x11, T + 2 * S, 1}}}),
    [](const auto &info) { return std::string(info.param.what); });

// The node's side: the lines, and the held count released when its second is up.
TEST(ReceiveDrops, LinesSayTheCountAndTheHeldOnesComeWhenTheirSecondIsUp)
{
    TestNode test_node;
    Node &node = test_node.node;
    const std::string p = std::string(program_invocation_short_name) + ": ";
    testing::internal::CaptureStderr();
    receive_note_drops(node.bus, node.claim, 1234, T);
    receive_note_drops(node.bus, node.claim, 1235, T + 1);
    receive_note_drops(node.bus, node.claim, 1300, T + 2);
    EXPECT_EQ(receive_held_due_us(node.bus), T + S);
    receive_release_held(node.bus, node.claim, T + S - 1);
    const std::string early = testing::internal::GetCapturedStderr();
    EXPECT_EQ(early, p + "1234 received frames dropped by the kernel (receive queue full)\n");

    testing::internal::CaptureStderr();
    receive_release_held(node.bus, node.claim, T + S);
    receive_release_held(node.bus, node.claim, T + 3 * S);
    receive_note_drops(node.bus, node.claim, 1301, T + 4 * S);
    const std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(later, p + "66 received frames dropped by the kernel (receive queue full)\n" + p +
                         "1 received frame dropped by the kernel (receive queue full)\n");
    EXPECT_EQ(receive_held_due_us(node.bus), INT64_MAX);
}

// Dropped frames may have held a claim for our address: our claim goes out once more, at most
// once per DROP_CLAIM_INTERVAL_US, for a receive queue that overflowed (DROP_CLAIM_FRAMES at once)
// while claims that are news come; none without drops, none for a few, none when the claims heard
// only repeat what the table holds, none at 254.
enum DropEvent { HEAR, DROPS, PASS };
struct DropClaimStep {
    DropEvent event;
    std::int64_t at_us;
    std::uint32_t value; // DROPS: the counter; HEAR: the address another NAME claims
    int claims;          // ours on the bus after the step and the pass's pending claim
};

struct DropClaimCase {
    const char *what;
    std::uint8_t address;
    std::vector<DropClaimStep> steps;
};

void PrintTo(const DropClaimCase &c, std::ostream *os)
{
    *os << c.what;
}

class DropClaims : public testing::TestWithParam<DropClaimCase> {};

constexpr std::uint64_t OTHER_NAME = 0x2000000000000011ULL;
constexpr std::int64_t P = DROP_CLAIM_INTERVAL_US;

TEST_P(DropClaims, OneClaimPacedWhileClaimsAreNews)
{
    TestNode test_node;
    Node &node = test_node.node;
    scripted_clock_set(T);
    node_setup(node, test_node.bus.node, NODE_NAME);
    node.claim.source_address = GetParam().address;
    int n = 0;
    testing::internal::CaptureStderr();
    for (const DropClaimStep &step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        scripted_clock_set(step.at_us);
        switch (step.event) {
        case HEAR:
            ASSERT_GO_ON(claim_on_address_claimed(
                node.claim, node.io, static_cast<std::uint8_t>(step.value), OTHER_NAME));
            break;
        case DROPS:
            receive_note_drops(node.bus, node.claim, step.value, step.at_us);
            break;
        case PASS:
            receive_release_held(node.bus, node.claim, step.at_us);
            break;
        }
        ASSERT_GO_ON(claim_send_pending(node.claim, node.io));
        int claims = 0;
        while (const auto frame = test_node.bus.next()) {
            EXPECT_EQ(frame->can_id, CAN_EFF_FLAG | 0x18EEFF00u | GetParam().address);
            claims++;
        }
        EXPECT_EQ(claims, step.claims);
    }
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(
    AfterDrops, DropClaims,
    testing::Values(
        DropClaimCase{"drops_after_news_claim_once_paced",
                      128,
                      {{HEAR, T, 140, 0},
                       {DROPS, T + 100, 20, 1},
                       {DROPS, T + P / 2, 40, 0},
                       {HEAR, T + P / 2, 141, 0}, // the NAME moves: news
                       {PASS, T + 100 + P - 1, 0, 0},
                       {PASS, T + 100 + P, 0, 1},
                       {PASS, T + 100 + 2 * P, 0, 0}}},
        DropClaimCase{"no_drops_no_claim",
                      128,
                      {{HEAR, T, 140, 0},
                       {DROPS, T + 100, 0, 0},
                       {PASS, T + P, 0, 0},
                       {DROPS, T + P + 1, 0, 0}}},
        DropClaimCase{"a_few_at_once_no_claim",
                      128,
                      {{HEAR, T, 140, 0},
                       {DROPS, T + 100, DROP_CLAIM_FRAMES - 1, 0},
                       {DROPS, T + 200, 2 * (DROP_CLAIM_FRAMES - 1), 0}}},
        DropClaimCase{
            "drops_without_news_no_claim", 128, {{DROPS, T, 20, 0}, {DROPS, T + 2 * S, 50, 0}}},
        DropClaimCase{"news_too_long_ago",
                      128,
                      {{HEAR, T, 140, 0}, {DROPS, T + DROP_CLAIM_QUESTIONED_US + 1, 20, 0}}},
        DropClaimCase{"a_claim_again_is_no_news",
                      128,
                      {{HEAR, T, 140, 0},
                       {HEAR, T + P / 2, 140, 0},
                       {DROPS, T + DROP_CLAIM_QUESTIONED_US + 1, 20, 0}}},
        DropClaimCase{"held_one_not_sent_once_no_longer_news",
                      128,
                      {{HEAR, T, 140, 0},
                       {DROPS, T + 100, 20, 1},
                       {DROPS, T + 200, 50, 0},
                       {PASS, T + DROP_CLAIM_QUESTIONED_US + P, 0, 0}}},
        DropClaimCase{"at_254_none", 254, {{HEAR, T, 140, 0}, {DROPS, T + 100, 20, 0}}}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
