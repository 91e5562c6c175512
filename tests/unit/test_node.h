// A fresh Node on a FramePair, with both signal flags down; the fixture calls node_setup once
// its scripted clock is set. One per test case: nothing carries over from the case before, and
// what the case opened (the frame log, PWM files) is closed at its end.
#pragma once

#include "node/frame_log.h"
#include "node/node.h"
#include "node/signals.h"
#include "pwm/pwm_channel.h"
#include "tests/unit/frame_pair.h"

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
        frame_log_close(node.frame_log);
        pwm_close_all(node.pwm_channels);
    }
    TestNode(const TestNode &) = delete;
    TestNode &operator=(const TestNode &) = delete;
};
