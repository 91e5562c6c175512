#include <filesystem>
#include <fstream>
#include <string>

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

// A channel that cannot be driven is said once; the others start as ever.
TEST(LedsStart, SaysOnceWhichLedIsNotDriven)
{
    SysfsTree tree;
    TestChannels channels;
    std::filesystem::remove(tree.path(2, "duty_cycle"));
    testing::internal::CaptureStderr();
    leds_start(channels.table, tree.root.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) + ": LED2 not driven: " +
                  tree.path(2, "duty_cycle") + ": No such file or directory\n");
    EXPECT_EQ(tree.read(2, "enable"), "1") << "the files that opened are still written";
    for (int n : {1, 3, 4})
        EXPECT_EQ(tree.read(n, "duty_cycle"), "10\0"s) << "LED" << n;
}

// Each lamp's duty on its own channel; a duty a channel holds is not written again.
TEST(LedsRefresh, EachLampOnItsChannelAndOnlyWhenItChanged)
{
    SysfsTree tree;
    TestChannels channels;
    leds_start(channels.table, tree.root.c_str());
    const std::uint8_t led[4] = {1, 0, 7, 0};
    leds_refresh(channels.table, led);
    EXPECT_EQ(tree.read(1, "duty_cycle"), "100\0"s);
    EXPECT_EQ(tree.read(2, "duty_cycle"), "10\0"s);
    EXPECT_EQ(tree.read(3, "duty_cycle"), "100\0"s) << "any non-zero entry is on";
    EXPECT_EQ(tree.read(4, "duty_cycle"), "10\0"s);

    for (int n = 1; n <= 4; n++)
        std::ofstream(tree.path(n, "duty_cycle"), std::ios::binary) << "marker";
    const std::uint8_t next[4] = {1, 1, 7, 0};
    leds_refresh(channels.table, next);
    EXPECT_EQ(tree.read(1, "duty_cycle"), "marker");
    EXPECT_EQ(tree.read(2, "duty_cycle"), "100\0er"s) << "only LED2 changed";
    EXPECT_EQ(tree.read(3, "duty_cycle"), "marker");
    EXPECT_EQ(tree.read(4, "duty_cycle"), "marker") << "start-up's off duty counts as held";
}

} // namespace
