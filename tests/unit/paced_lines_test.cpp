#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/node.h"
#include "node/paced_lines.h"
#include "node/receive.h"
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
    receive_note_drops(node.bus, 1234, T);
    receive_note_drops(node.bus, 1235, T + 1);
    receive_note_drops(node.bus, 1300, T + 2);
    EXPECT_EQ(receive_held_due_us(node.bus), T + S);
    receive_release_held(node.bus, node.claim, T + S - 1);
    const std::string early = testing::internal::GetCapturedStderr();
    EXPECT_EQ(early, p + "1234 received frames dropped by the kernel (receive queue full)\n");

    testing::internal::CaptureStderr();
    receive_release_held(node.bus, node.claim, T + S);
    receive_release_held(node.bus, node.claim, T + 3 * S);
    receive_note_drops(node.bus, 1301, T + 4 * S);
    const std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(later, p + "66 received frames dropped by the kernel (receive queue full)\n" + p +
                         "1 received frame dropped by the kernel (receive queue full)\n");
    EXPECT_EQ(receive_held_due_us(node.bus), INT64_MAX);
}

} // namespace
