#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "can/can_socket.h"
#include "j1939/messages.h"
#include "node/node.h"
#include "node/transmit.h"
#include "tests/unit/frame_pair.h"
#include "tests/unit/test_node.h"

namespace {

// Both failures are reached on any socket that can look interfaces up, so they are tested
// whether or not this kernel has CAN.
TEST(CanBind, FailsForAMissingInterfaceAndForAnotherFamily)
{
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    errno = 0;
    EXPECT_EQ(can_bind(udp, "lightnode0"), -1);
    EXPECT_EQ(errno, ENODEV) << "the lookup of the interface fails";

    // "lo" exists: the lookup succeeds and the bind of a CAN address to a UDP socket fails.
    errno = 0;
    EXPECT_EQ(can_bind(udp, "lo"), -1);
    EXPECT_NE(errno, ENODEV);
    EXPECT_NE(errno, 0);
    close(udp);
}

TEST(CanSend, WritesWholeFramesAndTellsRefusalsFromFailures)
{
    FramePair bus;
    const std::uint8_t led[4] = {1, 0, 0, 1};
    const can_frame f = lighting_data_compose(led, 5);
    EXPECT_EQ(can_send(bus.node, f), CAN_SEND_OK);
    const auto got = bus.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::memcmp(&*got, &f, sizeof f), 0) << "the frame goes out whole and unchanged";

    bus.fill();
    EXPECT_EQ(can_send(bus.node, f), CAN_SEND_REFUSED);
    EXPECT_EQ(can_send(-1, f), CAN_SEND_FAILED);
    EXPECT_EQ(errno, EBADF);
}

class NodeTransmit : public testing::Test {
protected:
    void SetUp() override { node_setup(node, bus.node, NODE_NAME); }
    TestNode test_node;
    FramePair &bus = test_node.bus;
    Node &node = test_node.node;
};

TEST_F(NodeTransmit, ReportsRefusalsOncePerEpisode)
{
    const std::uint8_t led[4] = {};
    const can_frame f = lighting_data_compose(led, 5);
    EXPECT_EQ(node_transmit(node, f), CAN_SEND_OK);
    ASSERT_TRUE(bus.next());

    const int queued = bus.fill();
    testing::internal::CaptureStderr();
    EXPECT_EQ(node_transmit(node, f), CAN_SEND_REFUSED);
    EXPECT_TRUE(node.transmit_refusing);
    EXPECT_EQ(node_transmit(node, f), CAN_SEND_REFUSED);
    EXPECT_EQ(node_transmit(node, f), CAN_SEND_REFUSED);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
    EXPECT_NE(refused.find(": CAN transmit refused: Resource temporarily unavailable"),
              std::string::npos)
        << refused;

    for (int i = 0; i < queued; i++)
        bus.next();
    testing::internal::CaptureStderr();
    EXPECT_EQ(node_transmit(node, f), CAN_SEND_OK);
    EXPECT_EQ(node_transmit(node, f), CAN_SEND_OK);
    const std::string resumed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(resumed.begin(), resumed.end(), '\n'), 1) << resumed;
    EXPECT_NE(resumed.find(": CAN transmit resumed"), std::string::npos) << resumed;
    EXPECT_FALSE(node.transmit_refusing);
}

TEST_F(NodeTransmit, OtherErrorsFail)
{
    node.node_socket = -1;
    EXPECT_EQ(node_transmit(node, address_claimed_compose(NODE_NAME, 127)), CAN_SEND_FAILED);
    EXPECT_FALSE(node.transmit_refusing) << "a hard failure is no refusal";
}

} // namespace
