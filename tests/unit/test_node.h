// The node of a unit test case:
// - TestNode: a fresh Node on a FramePair, with both signal flags down; what the case opened
//   (the frame log, PWM files) is closed at its end.
// - NodeCase: the fixture of every case that starts with a node: a TestNode set up as the node
//   starts (node_setup with NODE_NAME on the pair's node end) at a scripted time, then as the
//   case's NodeOptions ask. One per case: nothing carries over from the case before.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "j1939/diagnostics.h"
#include "node/frame_log.h"
#include "node/node.h"
#include "node/signals.h"
#include "pwm/pwm_channel.h"
#include "tests/unit/frame_pair.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/sysfs_tree.h"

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

// What a case needs of its node beyond node_setup.
struct NodeOptions {
    std::int64_t start_us = 0;    // the scripted clock at node_setup
    bool leds = false;            // the LED outputs opened under `tree`, a stand-in sysfs tree
    bool running = false;         // claimed and running, its last Lighting Data at start_us
    std::int64_t dm1_due_us = -1; // the first DM1 due at this reading (-1: as node_setup has it)
};

class NodeCase : public testing::Test {
protected:
    explicit NodeCase(const NodeOptions &node_options = {}) : options(node_options) {}

    // A case that knows its options only now (the loop's real clock) sets them, then calls this.
    void SetUp() override
    {
        scripted_clock_set(options.start_us);
        node_setup(node, bus.node, NODE_NAME);
        if (options.leds) {
            tree.emplace();
            pwm_open_all_under(node.lamps.pwm_channels, tree->root.c_str());
        }
        if (options.running) {
            node.claim.node_state = NODE_RUNNING;
            node.lamps.broadcast_timer = options.start_us;
        }
        if (options.dm1_due_us >= 0) {
            node.service.dm1_schedule = dm1_schedule_init(options.dm1_due_us);
            node.service.dm1_started = true;
        }
    }

    NodeOptions options;
    std::optional<SysfsTree> tree; // before the node: its files outlast the node's PWM channels
    TestNode test_node;
    FramePair &bus = test_node.bus;
    Node &node = test_node.node;
};
