#include <csignal>
#include <ctime>
#include <initializer_list>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "node/loop.h"
#include "node/node.h"
#include "node/signals.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/test_node.h"

namespace {

constexpr int LOOP_SIGNALS[] = {SIGTERM, SIGINT, SIGALRM, SIGHUP};

// The loop on a socketpair for the bus, with the node's handlers installed. The scripted clock
// starts at the real CLOCK_MONOTONIC time, because the loop's wake timer takes absolute times:
// nothing is due during a case. The process's signal mask and handlers are put back after it.
class Loop : public testing::Test {
protected:
    void SetUp() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        scripted_clock_set(std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000);
        node_setup(node, bus.node, NODE_NAME);
        sigprocmask(SIG_SETMASK, nullptr, &mask_before);
        for (int n = 0; n < 4; n++) {
            sigaction(LOOP_SIGNALS[n], nullptr, &handlers_before[n]);
            install_signal_handler(LOOP_SIGNALS[n]);
        }
    }
    void TearDown() override
    {
        for (int n = 0; n < 4; n++)
            sigaction(LOOP_SIGNALS[n], &handlers_before[n], nullptr);
        sigprocmask(SIG_SETMASK, &mask_before, nullptr);
        // The flags are the process's: a stop left set would end the next test's waits at once.
        stop_requested = 0;
        claim_timer_expired = 0;
    }

    // Holds `signals` back and raises them: they are pending when the loop starts, and its
    // first wait lets them in, all at once.
    static void raise_held(std::initializer_list<int> signals)
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : signals)
            sigaddset(&held, signal);
        sigprocmask(SIG_BLOCK, &held, nullptr);
        for (const int signal : signals)
            raise(signal);
    }

    // node_loop; what it printed on standard output.
    std::string run_loop(int &status)
    {
        testing::internal::CaptureStdout();
        status = node_loop(node);
        return testing::internal::GetCapturedStdout();
    }

    TestNode test_node;
    FramePair &bus = test_node.bus;
    Node &node = test_node.node;
    sigset_t mask_before{};
    struct sigaction handlers_before[4]{};
};

// The claim timer and the stop arrive in the same wait: the pass that would move the node to
// running must not run.
TEST_F(Loop, NoPassAfterTheWaitThatBroughtAStop)
{
    raise_held({SIGALRM, SIGTERM});
    int status = -1;
    const std::string out = run_loop(status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(claim_timer_expired, 1) << "the wait let the claim timer in";
    EXPECT_EQ(node.node_state, NODE_CLAIMING) << "a pass ran after the stop request";
    EXPECT_EQ(out, "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r") << "the first pass only";
    EXPECT_EQ(bus.pending(), 0);
}

TEST_F(Loop, AStopBeforeTheLoopRunsNoPassAtAll)
{
    stop_requested = 1;
    claim_timer_expired = 1;
    int status = -1;
    EXPECT_EQ(run_loop(status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(node.node_state, NODE_CLAIMING);
}

// A wait that finds frames ends with them, not with the signal that is also waiting: each frame
// gets its pass, and the next wait brings the stop.
TEST_F(Loop, FramesQueuedBeforeTheStopAreTakenFirst)
{
    const can_frame lights_on = [] {
        can_frame f{};
        f.can_id = 0x98FEF121u; // CCVS
        f.len = 8;
        f.data[2] = 0x10;
        f.data[4] = 0x04; // lights switch 1
        return f;
    }();
    ASSERT_EQ(write(bus.bus, &lights_on, sizeof lights_on), static_cast<ssize_t>(sizeof lights_on));
    raise_held({SIGTERM});
    int status = -1;
    const std::string out = run_loop(status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(node.light_state.lights_active, 1) << "the queued frame was dispatched";
    EXPECT_NE(out.find("LEDs: [o] [x] [x] [o]"), std::string::npos) << out;
}

} // namespace
