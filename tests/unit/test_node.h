// A fresh Node on a FramePair, with both signal flags down; the fixture calls node_setup once
// its scripted clock is set. One per test case: nothing carries over from the case before, and
// what the case opened (the frame log, PWM files) is closed at its end.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include "node/frame_log.h"
#include "node/node.h"
#include "node/signals.h"
#include "pwm/pwm_channel.h"
#include "tests/unit/frame_pair.h"

// A step of a pass that must go on: a failure fails the case, with its message.
#define EXPECT_GO_ON(step) EXPECT_STREQ((step).failure, nullptr)
#define ASSERT_GO_ON(step) ASSERT_STREQ((step).failure, nullptr)
// A step that must fail with `message` and errno `errno_value`.
#define EXPECT_FAILS(step, message, errno_value)                                                   \
    do {                                                                                           \
        const PassStatus status_ = (step);                                                         \
        EXPECT_STREQ(status_.failure, message);                                                    \
        EXPECT_EQ(status_.reason, errno_value) << std::strerror(status_.reason);                   \
    } while (0)

struct TestNode {
    FramePair bus;
    Node node;

    TestNode()
    {
        stop_requested = 0;
        claim_timer_expired = 0;
    }
    ~TestNode()
    {
        frame_log_close(node.io.frame_log);
        pwm_close_all(node.lamps.pwm_channels);
    }
    TestNode(const TestNode &) = delete;
    TestNode &operator=(const TestNode &) = delete;
};
