#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/leds.h"
#include "tests/unit/sysfs_tree.h"

namespace {

using namespace std::string_literals;

// What start-up leaves in the attribute files: every channel at 1000 ns, off, enabled.
TEST(LedsStart, BringsEveryChannelUpOffAndEnabled)
{
    SysfsTree tree;
    TestChannels channels;
    testing::internal::CaptureStderr();
    leds_start(channels.table, tree.root.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int n = 1; n <= 4; n++) {
        SCOPED_TRACE("LED" + std::to_string(n));
        EXPECT_EQ(tree.read(n, "period"), "1000\0"s);
        EXPECT_EQ(tree.read(n, "duty_cycle"), "10\0"s);
        EXPECT_EQ(tree.read(n, "enable"), "1");
        EXPECT_EQ(tree.read(n, "state"), "") << "the pin-mux is the board's, not the node's";
        EXPECT_EQ(tree.read(n, "polarity"), "");
    }
}

// A channel that cannot be driven is said once, and what is said is what is done: none of
// its files is written, at start-up or by the passes after it, and its channel is failing (its
// DTC). That holds for the pin-mux `state` as for the PWM's own files: a pin not muxed to the
// PWM output shows no duty. The others start and run as ever.
class LedNotDriven : public testing::TestWithParam<const char *> {};

TEST_P(LedNotDriven, IsSaidOnceAndLeftAlone)
{
    const char *missing = GetParam();
    SysfsTree tree;
    TestChannels channels;
    LedFaults faults{};
    std::filesystem::remove(tree.path(2, missing));
    testing::internal::CaptureStderr();
    leds_start(channels.table, tree.root.c_str());
    for (const int lamp : {1, 0, 1}) {
        const auto l = static_cast<std::uint8_t>(lamp);
        const std::uint8_t led[4] = {l, l, l, l};
        leds_refresh(channels.table, faults, led);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) +
                  ": LED2 not driven: " + tree.path(2, missing) + ": No such file or directory\n");
    for (const char *file : {"state", "enable", "period", "polarity", "duty_cycle"}) {
        if (std::string(file) != missing) {
            EXPECT_EQ(tree.read(2, file), "") << file << " of a LED that is not driven";
        }
    }
    EXPECT_TRUE(channels.table.channel[1].failing) << "its DTC is active";
    for (int n : {1, 3, 4}) {
        SCOPED_TRACE("LED" + std::to_string(n));
        EXPECT_EQ(tree.read(n, "duty_cycle"), "100\0"s);
        EXPECT_EQ(tree.read(n, "enable"), "1");
        EXPECT_FALSE(channels.table.channel[n - 1].failing);
    }
}

INSTANTIATE_TEST_SUITE_P(EachFile, LedNotDriven,
                         testing::Values("state", "enable", "period", "polarity", "duty_cycle"));

// Each lamp's duty on its own channel; a duty a channel holds is not written again.
TEST(LedsRefresh, EachLampOnItsChannelAndOnlyWhenItChanged)
{
    SysfsTree tree;
    TestChannels channels;
    LedFaults faults{};
    leds_start(channels.table, tree.root.c_str());
    const std::uint8_t led[4] = {1, 0, 7, 0};
    leds_refresh(channels.table, faults, led);
    EXPECT_EQ(tree.read(1, "duty_cycle"), "100\0"s);
    EXPECT_EQ(tree.read(2, "duty_cycle"), "10\0"s);
    EXPECT_EQ(tree.read(3, "duty_cycle"), "100\0"s) << "any non-zero entry is on";
    EXPECT_EQ(tree.read(4, "duty_cycle"), "10\0"s);

    for (int n = 1; n <= 4; n++)
        std::ofstream(tree.path(n, "duty_cycle"), std::ios::binary) << "marker";
    const std::uint8_t next[4] = {1, 1, 7, 0};
    leds_refresh(channels.table, faults, next);
    EXPECT_EQ(tree.read(1, "duty_cycle"), "marker");
    EXPECT_EQ(tree.read(2, "duty_cycle"), "100\0er"s) << "only LED2 changed";
    EXPECT_EQ(tree.read(3, "duty_cycle"), "marker");
    EXPECT_EQ(tree.read(4, "duty_cycle"), "marker") << "start-up's off duty counts as held";
}

struct FaultCase {
    bool not_driven;
    bool written;
    LedLine line;
    bool not_driven_after;
};

class LedFault : public testing::TestWithParam<FaultCase> {};

TEST_P(LedFault, OneLineAtEachEdgeOfAnEpisode)
{
    const FaultCase c = GetParam();
    bool not_driven = c.not_driven;
    EXPECT_EQ(led_fault_step(not_driven, c.written), c.line);
    EXPECT_EQ(not_driven, c.not_driven_after);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LedFault,
                         testing::Values(FaultCase{false, true, LED_LINE_NONE, false},
                                         FaultCase{false, false, LED_LINE_NOT_DRIVEN, true},
                                         FaultCase{true, false, LED_LINE_NONE, true},
                                         FaultCase{true, true, LED_LINE_DRIVEN_AGAIN, false}));

// The node's four channels under a temporary tree, brought up as at start-up.
class LedsRunning : public testing::Test {
protected:
    void SetUp() override
    {
        testing::internal::CaptureStderr();
        leds_start(pwm, tree.root.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // One pass's refresh; what it said on standard error.
    std::string refresh(const std::uint8_t (&led)[4])
    {
        testing::internal::CaptureStderr();
        leds_refresh(pwm, faults, led);
        return testing::internal::GetCapturedStderr();
    }
    // Puts a read-only descriptor of channel n's duty file in place of its own (same number),
    // or the writable one back: the next write fails with EBADF, or goes through again.
    void duty_writable(int n, bool writable)
    {
        const int fd = open(tree.path(n, "duty_cycle").c_str(), writable ? O_RDWR : O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(dup2(fd, pwm.channel[n - 1].duty_fd), pwm.channel[n - 1].duty_fd);
        close(fd);
    }

    SysfsTree tree;
    TestChannels channels;
    PwmChannels &pwm = channels.table;
    LedFaults faults{};
    const std::string p = std::string(program_invocation_short_name) + ": ";
};

TEST_F(LedsRunning, AFailedWriteIsSaidOnceAndSoIsTheFirstThatGoesThroughAgain)
{
    const std::uint8_t on[4] = {1, 1, 1, 1};
    const std::uint8_t off[4] = {0, 0, 0, 0};
    EXPECT_EQ(refresh(on), "");
    duty_writable(2, false);
    EXPECT_EQ(refresh(off),
              p + "LED2 not driven: " + tree.path(2, "duty_cycle") + ": Bad file descriptor\n");
    EXPECT_EQ(tree.read(1, "duty_cycle"), "10\0\0"s) << "the others are driven on";
    EXPECT_EQ(tree.read(2, "duty_cycle"), "100\0"s);
    for (int pass = 0; pass < 3; pass++)
        EXPECT_EQ(refresh(pass % 2 ? on : off), "") << "once per episode, whatever the duty";

    duty_writable(2, true);
    EXPECT_EQ(refresh(off), p + "LED2 driven again\n");
    EXPECT_EQ(tree.read(2, "duty_cycle"), "10\0\0"s);
    EXPECT_EQ(refresh(off), "");

    // A second episode is said as the first, each LED on its own.
    duty_writable(2, false);
    duty_writable(4, false);
    EXPECT_EQ(refresh(on),
              p + "LED2 not driven: " + tree.path(2, "duty_cycle") + ": Bad file descriptor\n" + p +
                  "LED4 not driven: " + tree.path(4, "duty_cycle") + ": Bad file descriptor\n");
    duty_writable(4, true);
    EXPECT_EQ(refresh(on), p + "LED4 driven again\n");
}

// A duty the channel holds is not written, so a file that fails then is not seen until the
// duty changes: no line for a write that was not made.
TEST_F(LedsRunning, AHeldDutyIsNoWriteAndNoLine)
{
    const std::uint8_t on[4] = {1, 1, 1, 1};
    EXPECT_EQ(refresh(on), "");
    duty_writable(3, false);
    EXPECT_EQ(refresh(on), "");
    EXPECT_FALSE(faults.not_driven[2]);
}

// A channel that did not open at start-up keeps its start-up line only, though every write
// to it fails.
TEST(LedsStart, AChannelThatDidNotOpenIsSaidOnceAtStartUpOnly)
{
    SysfsTree tree;
    std::filesystem::remove(tree.path(3, "duty_cycle"));
    TestChannels channels;
    LedFaults faults{};
    testing::internal::CaptureStderr();
    leds_start(channels.table, tree.root.c_str());
    for (const int lamp : {1, 0, 1}) {
        const auto l = static_cast<std::uint8_t>(lamp);
        const std::uint8_t led[4] = {l, l, l, l};
        leds_refresh(channels.table, faults, led);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) + ": LED3 not driven: " +
                  tree.path(3, "duty_cycle") + ": No such file or directory\n");
}

} // namespace
