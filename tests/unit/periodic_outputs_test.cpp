#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "j1939/address_claim.h"
#include "j1939/diagnostics.h"
#include "lights/light_clock.h"
#include "lights/light_rules.h"
#include "node/claim.h"
#include "node/node.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "node/transmit.h"
#include "tests/unit/frame_pair.h"
#include "tests/unit/light_frames.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/sysfs_tree.h"
#include "tests/unit/test_node.h"

namespace {

using namespace std::string_literals;

// The cases here are about Lighting Data and the claims: their DM1 is not due before a minute
// (the service cases set their own schedule).
class Periodic : public NodeCase {
protected:
    Periodic() : NodeCase({.leds = true, .dm1_due_us = 60000000}) {}

    // One pass at `t_us` whose work takes `work_us`; returns what it printed.
    std::string pass_at(std::int64_t t_us, std::int64_t work_us = 0)
    {
        scripted_clock_set(t_us, work_us);
        testing::internal::CaptureStdout();
        EXPECT_GO_ON(node_periodic_outputs(node, monotonic_us()));
        return testing::internal::GetCapturedStdout();
    }

    std::string duties() const
    {
        std::string out;
        for (int n = 1; n <= 4; n++)
            out += tree->read(n, "duty_cycle").substr(0, 4) + "|";
        return out;
    }
};

TEST_F(Periodic, ClaimingPrintsAndDrivesLedsButSendsNothing)
{
    EXPECT_EQ(pass_at(500000), "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r");
    EXPECT_EQ(duties(), "10\0|10\0|10\0|10\0|"s);
    EXPECT_FALSE(bus.next());
    EXPECT_EQ(node.claim.node_state, NODE_CLAIMING);
}

TEST_F(Periodic, TimerPassStillShowsClaimingAndTheNextOneSends)
{
    claim_note_timer_expired(node.claim);
    EXPECT_EQ(pass_at(500000), "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r");
    EXPECT_FALSE(bus.next()) << "the pass that changes state sends nothing";
    EXPECT_EQ(node.claim.node_state, NODE_RUNNING);
    EXPECT_EQ(pass_at(500100), "LEDs: [x] [x] [x] [x] State: [2] SA: [127]\r");
    const auto f = bus.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x9CFE407Fu);
    EXPECT_EQ(f->len, 8);
}

TEST_F(Periodic, LightingDataPacedStrictlyAfter100ms)
{
    node.claim.node_state = NODE_RUNNING;
    pass_at(100000);
    EXPECT_FALSE(bus.next()) << "exactly 100000 us is not enough";
    pass_at(100001, 5);
    ASSERT_TRUE(bus.next());
    // The timer takes a reading after the write, not the one that decided it.
    EXPECT_EQ(node.lamps.broadcast_timer, 100006);
    const std::int64_t sent_at = node.lamps.broadcast_timer;
    pass_at(sent_at + 100000);
    EXPECT_FALSE(bus.next());
    pass_at(sent_at + 100001);
    EXPECT_TRUE(bus.next());
}

TEST_F(Periodic, LampsReachDutiesStatusAndLightingData)
{
    node.claim.node_state = NODE_RUNNING;
    scripted_clock_set(300000);
    lights_on_ccvs(node.lamps.light_state, 1, 0);
    EXPECT_EQ(pass_at(300000), "LEDs: [o] [o] [o] [o] State: [2] SA: [127]\r");
    EXPECT_EQ(duties(), "100\0|100\0|100\0|100\0|"s);
    auto f = bus.next();
    ASSERT_TRUE(f);
    const std::uint8_t all_on[8] = {0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF};
    EXPECT_EQ(std::memcmp(f->data, all_on, 8), 0);

    lights_on_ccvs(node.lamps.light_state, 0, 0);
    EXPECT_EQ(pass_at(500000), "LEDs: [x] [x] [x] [x] State: [2] SA: [127]\r");
    EXPECT_EQ(duties(), "10\0\0|10\0\0|10\0\0|10\0\0|"s);
    f = bus.next();
    ASSERT_TRUE(f);
    const std::uint8_t all_off[8] = {};
    EXPECT_EQ(std::memcmp(f->data, all_off, 8), 0);
}

TEST_F(Periodic, AnyNonZeroLampEntryCountsAsOn)
{
    node.claim.node_state = NODE_RUNNING;
    node.lamps.light_state.left_signal = 1; // keeps the steady rule off LED1
    node.lamps.light_state.led[0] = 7;
    node.lamps.light_state.signal_timer = 400000; // no evaluation due
    EXPECT_EQ(pass_at(400000), "LEDs: [o] [x] [x] [x] State: [2] SA: [127]\r");
    EXPECT_EQ(tree->read(1, "duty_cycle"), "100\0"s);
    const auto f = bus.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data[1], 0xFF);
}

TEST_F(Periodic, CannotClaimNeverSends)
{
    node.claim.node_state = NODE_CANNOT_CLAIM;
    node.claim.source_address = 254;
    claim_note_timer_expired(node.claim);
    EXPECT_EQ(pass_at(200000), "LEDs: [x] [x] [x] [x] State: [3] SA: [254]\r");
    for (std::int64_t t = 350000; t < 2000000; t += 150000)
        EXPECT_EQ(pass_at(t), "") << "the line on show is not written again";
    EXPECT_FALSE(bus.next());
    EXPECT_EQ(node.claim.node_state, NODE_CANNOT_CLAIM);
}

TEST_F(Periodic, NewAddressIsUsedByTheNextBroadcast)
{
    node.claim.node_state = NODE_RUNNING;
    pass_at(150000);
    ASSERT_TRUE(bus.next());
    node.claim.source_address = 128;
    pass_at(node.lamps.broadcast_timer + 100001);
    const auto f = bus.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x9CFE4080u);
}

TEST_F(Periodic, RefusedBroadcastIsDroppedAndPacedAsSent)
{
    node.claim.node_state = NODE_RUNNING;
    const int queued = bus.fill();
    testing::internal::CaptureStderr();
    pass_at(150000);
    pass_at(200000);
    EXPECT_EQ(node.lamps.broadcast_timer, 150000) << "pacing goes on as after a send";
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
    ASSERT_GO_ON(claim_send(node.claim, node.io, CLAIM_FAILED_INITIAL));
    ASSERT_TRUE(node.claim.claim_pending);
    bus.pending();
    pass_at(1000);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(node.claim.claim_pending);
    const auto f = bus.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x98EEFF7Fu);
}

TEST_F(Periodic, FailedBroadcastFailsThePass)
{
    node.claim.node_state = NODE_RUNNING;
    scripted_clock_set(200000);
    node.io.node_socket = -1;
    testing::internal::CaptureStdout();
    EXPECT_FAILS(node_periodic_outputs(node, monotonic_us()), "could not sent initial request",
                 EBADF);
    testing::internal::GetCapturedStdout();
}

// A claim held back by a full queue that later fails hard fails as the first claim when no
// claim went out before it, and as a later claim otherwise.
TEST_F(Periodic, HeldBackClaimFailsAsTheClaimItIs)
{
    for (const bool one_went_out : {false, true}) {
        SCOPED_TRACE(one_went_out ? "after a claim went out" : "the first claim");
        TestNode fresh;
        node_setup(fresh.node, fresh.bus.node, NODE_NAME);
        if (one_went_out) {
            ASSERT_GO_ON(claim_send(fresh.node.claim, fresh.node.io, CLAIM_FAILED_INITIAL));
            fresh.bus.pending();
        }
        fresh.bus.fill();
        testing::internal::CaptureStderr();
        ASSERT_GO_ON(claim_send(fresh.node.claim, fresh.node.io, CLAIM_FAILED_INITIAL));
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(fresh.node.claim.claim_pending);
        fresh.node.io.node_socket = -1;
        testing::internal::CaptureStdout();
        EXPECT_FAILS(node_periodic_outputs(fresh.node, 1000),
                     one_went_out ? "could not sent claim for request"
                                  : "could not sent initial request",
                     EBADF);
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(Periodic, AfterAMoveNothingButClaimsFor250ms)
{
    node.claim.node_state = NODE_RUNNING;
    pass_at(1000000);
    ASSERT_TRUE(bus.next());
    scripted_clock_set(1050000);
    can_frame lower{}; // NAME 0 claims our 127
    lower.can_id = 0x98EEFF7Fu;
    lower.len = 8;
    EXPECT_GO_ON(dispatch_frame(node, lower, 0));
    const auto claim = bus.next();
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->can_id, 0x98EEFF80u);

    can_frame request{}; // Request to 128 for Lighting Data
    request.can_id = 0x98EA8021u;
    request.len = 3;
    request.data[0] = 0x40;
    request.data[1] = 0xFE;
    EXPECT_GO_ON(dispatch_frame(node, request, 0));
    EXPECT_FALSE(bus.next()) << "no answer but a claim in the pause";
    request.data[0] = 0x00;
    request.data[1] = 0xEE;
    EXPECT_GO_ON(dispatch_frame(node, request, 0));
    EXPECT_TRUE(bus.next()) << "a Request for our claim is still answered";

    for (const std::int64_t t : {1100000, 1200000, 1300000}) {
        pass_at(t);
        EXPECT_FALSE(bus.next()) << "Lighting Data at " << t;
    }
    EXPECT_EQ(node_next_wake_us(node, 1300000), 1300001);
    pass_at(1300001);
    const auto f = bus.next();
    ASSERT_TRUE(f) << "pacing resumes once the pause is over";
    EXPECT_EQ(f->can_id, 0x9CFE4080u);
    EXPECT_EQ(node.claim.node_state, NODE_RUNNING);
}

TEST_F(Periodic, EndOfRefusalsSendsTheClaimOnceMore)
{
    node.claim.node_state = NODE_RUNNING;
    const int queued = bus.fill();
    testing::internal::CaptureStderr();
    pass_at(150000); // Lighting Data refused
    for (int i = 0; i < queued; i++)
        ASSERT_TRUE(bus.next());
    pass_at(250001); // goes through: refusals over
    pass_at(250002);
    pass_at(250003);
    testing::internal::GetCapturedStderr();
    int claims = 0, lighting = 0;
    while (const auto f = bus.next())
        (f->can_id == 0x98EEFF7Fu ? claims : lighting)++;
    EXPECT_EQ(lighting, 1);
    EXPECT_EQ(claims, 1) << "exactly one claim more";
}

// What a pass changes that anyone could see: the lamps, the duties, the state, the address
// and the frames on the bus.
class NextWake : public Periodic {
protected:
    std::string seen()
    {
        std::string out;
        for (auto led : node.lamps.light_state.led)
            out += led ? '1' : '0';
        return out + duties() + std::to_string(node.claim.node_state) + "/" +
               std::to_string(node.claim.source_address) + "/" + std::to_string(bus.pending());
    }
    // The pass at the wake-up time is the first to act: one a microsecond earlier changes
    // nothing, and the one at the wake-up changes something.
    void expect_first_action_at_wake(std::int64_t now_us)
    {
        pass_at(now_us);
        seen(); // takes the frames of earlier passes off the bus
        const std::string before = seen();
        const std::int64_t wake = node_next_wake_us(node, now_us);
        ASSERT_GE(wake, now_us);
        if (wake > now_us) {
            pass_at(wake - 1);
            EXPECT_EQ(seen(), before) << "a pass before the wake-up at " << wake << " acted";
        }
        pass_at(wake);
        EXPECT_NE(seen(), before) << "the pass at the wake-up " << wake << " did nothing";
    }
};

TEST_F(NextWake, ClaimingWakesForTheBlinker)
{
    lights_on_oel(node.lamps.light_state, 1);
    expect_first_action_at_wake(1000);
}

TEST_F(NextWake, RunningWakesForLightingData)
{
    node.claim.node_state = NODE_RUNNING;
    node.lamps.broadcast_timer = 50000;
    expect_first_action_at_wake(60000);
}

TEST_F(NextWake, RunningFlashWakesForTheNextToggle)
{
    node.claim.node_state = NODE_RUNNING;
    lights_on_ccvs(node.lamps.light_state, 1, 100);
    pass_at(126000); // the first toggle and a Lighting Data
    // Nothing else due before the second toggle at 251001.
    node.lamps.light_state.signal_timer = 200000;
    node.lamps.broadcast_timer = 300000;
    expect_first_action_at_wake(130000);
    EXPECT_EQ(node.lamps.light_state.flash_count, 2)
        << "the pass at the wake-up was the second toggle";
}

TEST_F(NextWake, FiredClaimTimerWakesAtOnce)
{
    claim_note_timer_expired(node.claim);
    EXPECT_EQ(node_next_wake_us(node, 70000), 70000);
    pass_at(70000);
    EXPECT_EQ(node.claim.node_state, NODE_RUNNING);
}

TEST_F(NextWake, CannotClaimWakesOnlyForTheLamps)
{
    node.claim.node_state = NODE_CANNOT_CLAIM;
    node.claim.source_address = 254;
    lights_on_oel(node.lamps.light_state, 2);
    expect_first_action_at_wake(1000);
    EXPECT_EQ(bus.pending(), 0);
}

TEST_F(NextWake, RefusedClaimIsTriedAgainWithinTenMilliseconds)
{
    const int queued = bus.fill();
    testing::internal::CaptureStderr();
    ASSERT_GO_ON(claim_send(node.claim, node.io, CLAIM_FAILED_INITIAL));
    ASSERT_TRUE(node.claim.claim_pending);
    for (int i = 0; i < queued; i++)
        bus.next();
    const std::int64_t wake = node_next_wake_us(node, 1000);
    EXPECT_GT(wake, 1000) << "a refusing queue is not polled flat out";
    EXPECT_LE(wake, 11000);
    pass_at(wake);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(node.claim.claim_pending);
    EXPECT_EQ(bus.pending(), 1);
}

} // namespace
