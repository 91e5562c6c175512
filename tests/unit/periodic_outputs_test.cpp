#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "j1939/address_claim.h"
#include "lights/light_rules.h"
#include "node/node_globals.h"
#include "node/periodic_outputs.h"
#include "tests/unit/frame_pair.h"
#include "tests/unit/light_frames.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/sysfs_tree.h"

namespace {

using namespace std::string_literals;

struct StatusCase {
    std::uint8_t led[4];
    int state;
    std::uint8_t address;
    const char *line;
};

TEST(StatusLine, Format)
{
    const StatusCase cases[] = {
        {{0, 0, 0, 0}, 1, 127, "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r"},
        {{1, 0, 0, 1}, 2, 5, "LEDs: [o] [x] [x] [o] State: [2] SA: [005]\r"},
        {{9, 1, 1, 0}, 3, 254, "LEDs: [o] [o] [o] [x] State: [3] SA: [254]\r"},
        {{0, 0, 0, 0x80}, 2, 0, "LEDs: [x] [x] [x] [o] State: [2] SA: [000]\r"},
    };
    for (const auto &c : cases) {
        char out[STATUS_LINE_MAX];
        node_format_status(out, c.led, c.state, c.address);
        EXPECT_EQ(std::string(out), c.line);
    }
}

class Periodic : public testing::Test {
protected:
    void SetUp() override
    {
        node_globals_reset();
        node_name = NODE_NAME;
        pwm_open_all_under(tree.root.c_str());
        scripted_clock_set(0);
        lights_init(lights);
        broadcast_timer = 0;
    }

    // One pass at `t_us`; returns what it printed.
    std::string pass_at(std::int64_t t_us, std::int64_t step_per_read_us = 0)
    {
        scripted_clock_set(t_us, step_per_read_us);
        testing::internal::CaptureStdout();
        node_periodic_outputs(bus.node, lights, broadcast_timer);
        return testing::internal::GetCapturedStdout();
    }

    std::string duties() const
    {
        std::string out;
        for (int n = 1; n <= 4; n++)
            out += tree.read(n, "duty_cycle").substr(0, 4) + "|";
        return out;
    }

    SysfsTree tree;
    FramePair bus;
    LightState lights{};
    std::int64_t broadcast_timer = 0;
};

TEST_F(Periodic, ClaimingPrintsAndDrivesLedsButSendsNothing)
{
    EXPECT_EQ(pass_at(500000), "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r");
    EXPECT_EQ(duties(), "10\0|10\0|10\0|10\0|"s);
    EXPECT_FALSE(bus.next());
    EXPECT_EQ(node_state, NODE_CLAIMING);
}

TEST_F(Periodic, TimerPassStillShowsClaimingAndTheNextOneSends)
{
    claim_timer_expired = 1;
    EXPECT_EQ(pass_at(500000), "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r");
    EXPECT_FALSE(bus.next()) << "the pass that changes state sends nothing";
    EXPECT_EQ(node_state, NODE_RUNNING);
    EXPECT_EQ(pass_at(500100), "LEDs: [x] [x] [x] [x] State: [2] SA: [127]\r");
    const auto f = bus.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x9CFE407Fu);
    EXPECT_EQ(f->len, 8);
}

TEST_F(Periodic, LightingDataPacedStrictlyAfter100ms)
{
    node_state = NODE_RUNNING;
    pass_at(100000);
    EXPECT_FALSE(bus.next()) << "exactly 100000 us is not enough";
    pass_at(100001, 5);
    ASSERT_TRUE(bus.next());
    // The timer takes a reading after the write, not the one that decided it.
    EXPECT_GT(broadcast_timer, 100001);
    const std::int64_t sent_at = broadcast_timer;
    pass_at(sent_at + 100000);
    EXPECT_FALSE(bus.next());
    pass_at(sent_at + 100001);
    EXPECT_TRUE(bus.next());
}

TEST_F(Periodic, LampsReachDutiesStatusAndLightingData)
{
    node_state = NODE_RUNNING;
    scripted_clock_set(300000);
    lights_on_ccvs(ccvs(1, 0).data(), lights);
    EXPECT_EQ(pass_at(300000), "LEDs: [o] [o] [o] [o] State: [2] SA: [127]\r");
    EXPECT_EQ(duties(), "100\0|100\0|100\0|100\0|"s);
    auto f = bus.next();
    ASSERT_TRUE(f);
    const std::uint8_t all_on[8] = {0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF};
    EXPECT_EQ(std::memcmp(f->data, all_on, 8), 0);

    lights_on_ccvs(ccvs(0, 0).data(), lights);
    EXPECT_EQ(pass_at(500000), "LEDs: [x] [x] [x] [x] State: [2] SA: [127]\r");
    EXPECT_EQ(duties(), "10\0\0|10\0\0|10\0\0|10\0\0|"s);
    f = bus.next();
    ASSERT_TRUE(f);
    const std::uint8_t all_off[8] = {};
    EXPECT_EQ(std::memcmp(f->data, all_off, 8), 0);
}

TEST_F(Periodic, AnyNonZeroLampEntryCountsAsOn)
{
    node_state = NODE_RUNNING;
    lights.left_signal = 1; // keeps the steady rule off LED1
    lights.led[0] = 7;
    lights.signal_timer = 400000; // no evaluation due
    EXPECT_EQ(pass_at(400000), "LEDs: [o] [x] [x] [x] State: [2] SA: [127]\r");
    EXPECT_EQ(tree.read(1, "duty_cycle"), "100\0"s);
    const auto f = bus.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data[1], 0xFF);
}

TEST_F(Periodic, CannotClaimNeverSends)
{
    node_state = NODE_CANNOT_CLAIM;
    source_address = 254;
    claim_timer_expired = 1;
    for (std::int64_t t = 200000; t < 2000000; t += 150000)
        EXPECT_EQ(pass_at(t), "LEDs: [x] [x] [x] [x] State: [3] SA: [254]\r");
    EXPECT_FALSE(bus.next());
    EXPECT_EQ(node_state, NODE_CANNOT_CLAIM);
}

TEST_F(Periodic, NewAddressIsUsedByTheNextBroadcast)
{
    node_state = NODE_RUNNING;
    pass_at(150000);
    ASSERT_TRUE(bus.next());
    source_address = 128;
    pass_at(broadcast_timer + 100001);
    const auto f = bus.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x9CFE4080u);
}

TEST_F(Periodic, RefusedBroadcastIsDroppedAndPacedAsSent)
{
    node_state = NODE_RUNNING;
    const int queued = bus.fill();
    testing::internal::CaptureStderr();
    pass_at(150000);
    pass_at(200000);
    EXPECT_EQ(broadcast_timer, 150000) << "pacing goes on as after a send";
    pass_at(250001);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(bus.pending(), queued) << "the refused frames were not queued";

    testing::internal::CaptureStderr();
    pass_at(350002);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CAN transmit resumed"),
              std::string::npos);
    EXPECT_TRUE(bus.next());
}

TEST_F(Periodic, PendingClaimIsWrittenByTheNextPass)
{
    bus.fill();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(send_claim_frame(bus.node));
    ASSERT_TRUE(claim_pending);
    bus.pending();
    pass_at(1000);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(claim_pending);
    const auto f = bus.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x98EEFF7Fu);
}

using PeriodicDeathTest = Periodic;

TEST_F(PeriodicDeathTest, FailedBroadcastEndsTheNode)
{
    node_state = NODE_RUNNING;
    scripted_clock_set(200000);
    testing::internal::CaptureStdout();
    EXPECT_EXIT(node_periodic_outputs(-1, lights, broadcast_timer), testing::ExitedWithCode(1),
                "could not sent initial request: Bad file descriptor");
    testing::internal::GetCapturedStdout();
}

TEST_F(Periodic, NextWakeIsTheEarliestDueTime)
{
    lights.signal_timer = 1000;
    lights.flash_timer = 0;
    // Claiming: only the signal rule is due.
    EXPECT_EQ(node_next_wake_us(lights, 0, 2000), 251001);
    // Running: Lighting Data.
    node_state = NODE_RUNNING;
    EXPECT_EQ(node_next_wake_us(lights, 50000, 60000), 150001);
    // A running flash.
    lights.flash_pending = 1;
    EXPECT_EQ(node_next_wake_us(lights, 50000, 60000), 125001);
    // A refused claim is retried soon.
    claim_pending = true;
    EXPECT_EQ(node_next_wake_us(lights, 50000, 60000), 70000);
    claim_pending = false;
    // The claim timer fired while claiming: the state step must run at once.
    node_state = NODE_CLAIMING;
    claim_timer_expired = 1;
    EXPECT_EQ(node_next_wake_us(lights, 50000, 60000), 60000);
    // Cannot claim: no broadcast to wait for.
    node_state = NODE_CANNOT_CLAIM;
    lights.flash_pending = 0;
    EXPECT_EQ(node_next_wake_us(lights, 0, 60000), 251001);
}

} // namespace
