#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <gtest/gtest.h>

#include "pwm/pwm_channel.h"
#include "tests/unit/sysfs_tree.h"

namespace {

using namespace std::string_literals;

class Pwm : public testing::Test {
protected:
    void SetUp() override { pwm_open_all_under(pwm, tree.root.c_str()); }
    SysfsTree tree;
    TestChannels channels;
    PwmChannels &pwm = channels.table;
};

TEST_F(Pwm, DutyTextsCarryTheirNul)
{
    EXPECT_EQ(pwm_set_duty(pwm, 1, 100), 4);
    EXPECT_EQ(tree.read(1, "duty_cycle"), "100\0"s);
    EXPECT_EQ(pwm_set_duty(pwm, 1, 10), 3);
    EXPECT_EQ(tree.read(1, "duty_cycle"), "10\0\0"s) << "rewritten at offset 0, not appended";
}

TEST_F(Pwm, EveryDutyButOnIsTheOffText)
{
    for (int duty : {0, 10, 50, 99, 101, -1}) {
        EXPECT_EQ(pwm_set_duty(pwm, 2, duty), 3) << "duty " << duty;
        EXPECT_EQ(tree.read(2, "duty_cycle"), "10\0"s) << "duty " << duty;
    }
}

TEST_F(Pwm, ChannelsReachTheirOwnFiles)
{
    for (int n = 1; n <= 4; n++)
        pwm_set_duty(pwm, n, n % 2 ? 100 : 10);
    EXPECT_EQ(tree.read(1, "duty_cycle"), "100\0"s);
    EXPECT_EQ(tree.read(2, "duty_cycle"), "10\0"s);
    EXPECT_EQ(tree.read(3, "duty_cycle"), "100\0"s);
    EXPECT_EQ(tree.read(4, "duty_cycle"), "10\0"s);
}

TEST_F(Pwm, OutOfRangeChannelsActOnChannelOne)
{
    for (int channel : {0, 5, -1, 1000}) {
        pwm_set_enable(pwm, 2, 0);
        pwm_set_enable(pwm, channel, 1);
        EXPECT_EQ(tree.read(1, "enable"), "1") << "channel " << channel;
        pwm_set_enable(pwm, channel, 0);
        EXPECT_EQ(tree.read(1, "enable"), "0") << "channel " << channel;
        EXPECT_EQ(tree.read(2, "enable"), "0");
    }
    EXPECT_EQ(pwm_lookup(pwm, 7).duty_fd, pwm_lookup(pwm, 1).duty_fd);
    EXPECT_NE(pwm_lookup(pwm, 2).duty_fd, pwm_lookup(pwm, 1).duty_fd);
}

TEST_F(Pwm, FixedTexts)
{
    EXPECT_EQ(pwm_set_enable(pwm, 3, 7), 1);
    EXPECT_EQ(tree.read(3, "enable"), "1");
    EXPECT_EQ(pwm_disable(pwm, 3), 1);
    EXPECT_EQ(tree.read(3, "enable"), "0");
    EXPECT_EQ(pwm_enable(pwm, 3), 1);
    EXPECT_EQ(tree.read(3, "enable"), "1");
    EXPECT_EQ(pwm_set_period(pwm, 2, "1000", 5), 5);
    EXPECT_EQ(tree.read(2, "period"), "1000\0"s);
    EXPECT_EQ(pwm_select_pwm_mode(pwm, 4), 3);
    EXPECT_EQ(tree.read(4, "state"), "pwm");
    EXPECT_EQ(pwm_set_polarity_normal(pwm, 4), 6);
    EXPECT_EQ(tree.read(4, "polarity"), "normal");
}

TEST_F(Pwm, ReadsStopAtOneHundredBytes)
{
    const std::string long_text(150, '7');
    {
        std::ofstream(tree.path(3, "duty_cycle"), std::ios::binary) << long_text;
        std::ofstream(tree.path(3, "period"), std::ios::binary) << "1000\n";
    }
    char buffer[PWM_READ_MAX + 16];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(pwm_get_duty(pwm, 3, buffer), 100);
    EXPECT_EQ(std::string(buffer, 100), long_text.substr(0, 100));
    EXPECT_EQ(buffer[100], 'X') << "nothing stored past 100 bytes";
    EXPECT_EQ(pwm_get_duty(pwm, 3, buffer), 100) << "every read starts at offset 0";
    EXPECT_EQ(pwm_get_period(pwm, 3, buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "1000\n");
}

TEST_F(Pwm, RefreshWritesOnlyWhatTheChannelDoesNotHoldYet)
{
    EXPECT_EQ(pwm_refresh_duty(pwm, 1, 100), 4);
    std::ofstream(tree.path(1, "duty_cycle"), std::ios::binary) << "marker";
    EXPECT_EQ(pwm_refresh_duty(pwm, 1, 100), 0) << "the same duty again is not rewritten";
    EXPECT_EQ(tree.read(1, "duty_cycle"), "marker");
    EXPECT_EQ(pwm_refresh_duty(pwm, 1, 10), 3);
    EXPECT_EQ(pwm_refresh_duty(pwm, 1, 55), 0) << "any off duty is the same text";
    EXPECT_EQ(pwm_refresh_duty(pwm, 2, 10), 3) << "each channel has its own record";

    pwm_set_duty(pwm, 3, 100);
    EXPECT_EQ(pwm_refresh_duty(pwm, 3, 100), 0) << "a plain duty write counts too";
    pwm_open_all_under(pwm, tree.root.c_str());
    EXPECT_EQ(pwm_refresh_duty(pwm, 3, 100), 4) << "reopening forgets what the files held";
}

TEST(PwmWithoutSysfs, EverythingFailsQuietly)
{
    SysfsTree empty(false);
    TestChannels channels;
    PwmChannels &pwm = channels.table;
    pwm_open_all_under(pwm, empty.root.c_str());
    for (int n = 1; n <= 4; n++) {
        const PwmChannel ch = pwm_lookup(pwm, n);
        for (int fd : {ch.pinmux_fd, ch.period_fd, ch.duty_fd, ch.polarity_fd, ch.enable_fd})
            EXPECT_EQ(fd, -1);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    char buffer[PWM_READ_MAX];
    EXPECT_EQ(pwm_set_duty(pwm, 1, 100), -1);
    EXPECT_EQ(pwm_set_period(pwm, 2, "1000", 5), -1);
    EXPECT_EQ(pwm_set_enable(pwm, 3, 1), -1);
    EXPECT_EQ(pwm_select_pwm_mode(pwm, 4), -1);
    EXPECT_EQ(pwm_get_duty(pwm, 1, buffer), -1);
    EXPECT_EQ(pwm_refresh_duty(pwm, 1, 100), -1);
    EXPECT_EQ(pwm_refresh_duty(pwm, 1, 100), -1) << "a failed write is tried again";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PwmPartial, AMissingFileLeavesTheOthersOpen)
{
    SysfsTree tree;
    TestChannels channels;
    PwmChannels &pwm = channels.table;
    std::filesystem::remove(tree.path(2, "duty_cycle"));
    pwm_open_all_under(pwm, tree.root.c_str());
    EXPECT_EQ(pwm_lookup(pwm, 2).duty_fd, -1);
    EXPECT_GE(pwm_lookup(pwm, 2).enable_fd, 0);
    EXPECT_GE(pwm_lookup(pwm, 3).duty_fd, 0);
    EXPECT_EQ(pwm_set_duty(pwm, 3, 100), 4);
}

// A channel with any file that did not open, its pin-mux `state` as any other, is failing for
// good and its duty is never written; a complete one is not failing.
class PwmIncomplete : public testing::TestWithParam<const char *> {};

TEST_P(PwmIncomplete, IsFailingAndItsDutyIsNeverWritten)
{
    SysfsTree tree;
    TestChannels channels;
    PwmChannels &pwm = channels.table;
    std::filesystem::remove(tree.path(3, GetParam()));
    EXPECT_EQ(pwm_open_all_under(pwm, tree.root.c_str()), 1);
    EXPECT_TRUE(pwm_lookup(pwm, 3).failing);
    EXPECT_FALSE(pwm_lookup(pwm, 2).failing);
    for (const int duty : {PWM_DUTY_ON_NS, PWM_DUTY_OFF_NS, PWM_DUTY_ON_NS}) {
        errno = 0;
        EXPECT_EQ(pwm_refresh_duty(pwm, 3, duty), -1);
        EXPECT_EQ(errno, ENOENT) << "the reason the file did not open";
        EXPECT_TRUE(pwm_lookup(pwm, 3).failing);
    }
    if (std::string(GetParam()) != "duty_cycle") {
        EXPECT_EQ(tree.read(3, "duty_cycle"), "") << "the duty file that did open";
    }
    EXPECT_EQ(pwm_refresh_duty(pwm, 2, PWM_DUTY_ON_NS), 4) << "the others are written";
}

INSTANTIATE_TEST_SUITE_P(EachFile, PwmIncomplete,
                         testing::Values("state", "enable", "period", "polarity", "duty_cycle"));

TEST(PwmPartial, EachChannelKeepsItsFirstFileThatDidNotOpen)
{
    SysfsTree tree;
    TestChannels channels;
    PwmChannels &pwm = channels.table;
    std::filesystem::remove(tree.path(2, "period"));
    std::filesystem::remove(tree.path(2, "duty_cycle"));
    // sysfs attributes are never links: one here is not followed.
    std::filesystem::remove(tree.path(4, "enable"));
    std::filesystem::create_symlink(tree.path(4, "period"), tree.path(4, "enable"));
    EXPECT_EQ(pwm_open_all_under(pwm, tree.root.c_str()), 2);
    EXPECT_EQ(pwm_lookup(pwm, 1).open_errno, 0);
    EXPECT_EQ(pwm_lookup(pwm, 2).open_errno, ENOENT);
    EXPECT_EQ(std::string(pwm_lookup(pwm, 2).open_failed_path), tree.path(2, "period"))
        << "period is opened before duty_cycle";
    EXPECT_EQ(pwm_lookup(pwm, 3).open_errno, 0);
    EXPECT_EQ(pwm_lookup(pwm, 4).open_errno, ELOOP);
    EXPECT_EQ(std::string(pwm_lookup(pwm, 4).open_failed_path), tree.path(4, "enable"));
    EXPECT_EQ(pwm_lookup(pwm, 4).enable_fd, -1);
    EXPECT_GE(pwm_lookup(pwm, 4).period_fd, 0);
}

TEST(PwmOpenOrder, FollowsTheChannelTable)
{
    // Descriptors are handed out lowest first, so their order shows the order of the opens.
    SysfsTree tree;
    TestChannels channels;
    PwmChannels &pwm = channels.table;
    pwm_open_all_under(pwm, tree.root.c_str());
    int previous = -1;
    for (int n = 1; n <= 4; n++) {
        const PwmChannel ch = pwm_lookup(pwm, n);
        for (int fd : {ch.pinmux_fd, ch.enable_fd, ch.period_fd, ch.polarity_fd, ch.duty_fd}) {
            EXPECT_GT(fd, previous) << "channel " << n;
            previous = fd;
        }
    }
}

} // namespace
