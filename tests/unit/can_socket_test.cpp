#include <algorithm>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "j1939/can_socket.h"
#include "j1939/messages.h"
#include "tests/unit/frame_pair.h"

namespace {

TEST(CanBind, FailsWithoutACanInterface)
{
    const int can = can_open(); // -1 on a kernel without CAN
    EXPECT_EQ(can_bind(can, "lightnode0"), -1) << "no such interface";
    if (can >= 0)
        close(can);

    // A socket that can look interfaces up but is no CAN socket: the bind fails.
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(can_bind(udp, "lo"), -1);
    close(udp);
}

TEST(CanSend, ReportsRefusalsOncePerEpisode)
{
    FramePair bus;
    const can_frame f = j1939_frame(LIGHTING_DATA_ID_BASE | 5);
    EXPECT_EQ(can_send(bus.node, f), CAN_SEND_OK);
    const auto got = bus.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::memcmp(&*got, &f, sizeof f), 0) << "the frame goes out whole and unchanged";

    const int queued = bus.fill();
    testing::internal::CaptureStderr();
    EXPECT_EQ(can_send(bus.node, f), CAN_SEND_REFUSED);
    EXPECT_TRUE(can_send_refusing());
    EXPECT_EQ(can_send(bus.node, f), CAN_SEND_REFUSED);
    EXPECT_EQ(can_send(bus.node, f), CAN_SEND_REFUSED);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
    EXPECT_NE(refused.find(": CAN transmit refused: Resource temporarily unavailable"),
              std::string::npos)
        << refused;

    for (int i = 0; i < queued; i++)
        bus.next();
    testing::internal::CaptureStderr();
    EXPECT_EQ(can_send(bus.node, f), CAN_SEND_OK);
    EXPECT_EQ(can_send(bus.node, f), CAN_SEND_OK);
    const std::string resumed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(resumed.begin(), resumed.end(), '\n'), 1) << resumed;
    EXPECT_NE(resumed.find(": CAN transmit resumed"), std::string::npos) << resumed;
    EXPECT_FALSE(can_send_refusing());
}

TEST(CanSend, OtherErrorsFail)
{
    const can_frame f = j1939_frame(ADDRESS_CLAIMED_ID_BASE);
    EXPECT_EQ(can_send(-1, f), CAN_SEND_FAILED);
    EXPECT_FALSE(can_send_refusing()) << "a hard failure is no refusal";
}

} // namespace
