// The frame log's time line past 2038-01-19 03:14:07 UTC, the last second a 32-bit time_t holds
// (the armhf build has a 64-bit one): the VM's clock is set to 2038-03-01 for the test and put
// back after it.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include "frame_log.h"
#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

// 2038-03-01 12:00:00 UTC, a Monday; the VM has no time zone, so local time is UTC.
constexpr std::int64_t kMarch2038 = 2151057600;

std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool set_clock_us(std::int64_t us)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

class FrameLogPast2038 : public NodeTest {
protected:
    void SetUp() override
    {
        static_assert(sizeof(time_t) == 8, "a 32-bit time_t cannot hold the test's date");
        // First the bus: the VM's ip (32-bit time_t on armhf) waits for ever past 2038.
        NodeTest::SetUp();
        saved_us = now_us();
        saved_at = monotonic_us();
        ASSERT_TRUE(set_clock_us(kMarch2038 * 1000000)) << "clock_settime (the VM runs as root)";
    }
    void TearDown() override
    {
        if (saved_at != 0) {
            EXPECT_TRUE(set_clock_us(saved_us + (monotonic_us() - saved_at)));
        }
        NodeTest::TearDown();
    }
    std::int64_t saved_us = 0;
    std::int64_t saved_at = 0;
};

TEST_F(FrameLogPast2038, TimeLineShowsTheDate)
{
    ASSERT_GE(now_us() / 1000000, kMarch2038) << "the clock was not set";
    start_node();
    wait_running();
    send(make_frame(CAN_EFF_FLAG | 0x18FEF121U, {1, 2, 3, 4, 5, 6, 7, 8}));
    send(ccvs_frame(1, 0));
    sync();
    ASSERT_EQ(stop_node(SIGTERM), 0);
    expect_frame_log(sent_frames(), now_us());

    std::string rest;
    const std::vector<LogEntry> entries = parse_frame_log(read_file(kFrameLog), &rest);
    ASSERT_FALSE(entries.empty());
    for (const LogEntry &entry : entries) {
        // "Mon Mar  1 12:00:05 2038": the date and the hour, whatever the seconds.
        ASSERT_EQ(entry.time_line.size(), 24U) << entry.time_line;
        EXPECT_EQ(entry.time_line.substr(0, 14), "Mon Mar  1 12:") << entry.time_line;
        EXPECT_EQ(entry.time_line.substr(19), " 2038") << entry.time_line;
    }
}

} // namespace
} // namespace systest
