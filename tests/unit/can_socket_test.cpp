#include <algorithm>
#include <cerrno>
#include <cstring>

#include <csignal>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "can/can_socket.h"
#include "j1939/messages.h"
#include "node/node.h"
#include "node/periodic_outputs.h"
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

// A descriptor that takes only part of a frame: a file positioned 10 bytes before an
// RLIMIT_FSIZE of 1 MiB, with SIGXFSZ ignored. The limit is far above what GoogleTest writes to
// its own files, and holds between limit() and unlimit() only.
struct ShortWriteFile {
    static constexpr off_t LIMIT = 1 << 20;
    int fd = -1;
    char path[32] = "/tmp/lightnode-short-XXXXXX";
    rlimit before{};
    struct sigaction xfsz_before {};

    ShortWriteFile()
    {
        fd = mkstemp(path);
        EXPECT_GE(fd, 0);
    }
    ~ShortWriteFile()
    {
        close(fd);
        unlink(path);
    }
    void limit()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &xfsz_before);
        getrlimit(RLIMIT_FSIZE, &before);
        rlimit small = before;
        small.rlim_cur = LIMIT;
        setrlimit(RLIMIT_FSIZE, &small);
        lseek(fd, LIMIT - 10, SEEK_SET);
    }
    void unlimit()
    {
        setrlimit(RLIMIT_FSIZE, &before);
        sigaction(SIGXFSZ, &xfsz_before, nullptr);
    }
};

TEST(CanSend, AShortWriteFailsWithItsOwnReason)
{
    ShortWriteFile file;
    const std::uint8_t led[4] = {};
    const can_frame f = lighting_data_compose(led, 5);
    file.limit();
    errno = EAGAIN; // a stale errno that reads as a full queue
    const CanSendResult result = can_send(file.fd, f);
    const int reason = errno;
    const off_t size = lseek(file.fd, 0, SEEK_END);
    file.unlimit();
    EXPECT_EQ(size, ShortWriteFile::LIMIT) << "the write took 10 bytes of the frame";
    EXPECT_EQ(result, CAN_SEND_FAILED);
    EXPECT_EQ(reason, EIO);
}

// What the node says when Lighting Data goes out in part: the write's own reason.
TEST(CanSendDeathTest, AShortLightingDataWriteEndsTheNodeWithEio)
{
    ShortWriteFile file;
    testing::internal::CaptureStdout(); // the status line of the pass
    EXPECT_EXIT(
        {
            Node node;
            node_setup(node, file.fd, NODE_NAME);
            node.node_state = NODE_RUNNING;
            file.limit();
            errno = 0;
            node_periodic_outputs(node, 1000000);
        },
        testing::ExitedWithCode(1), "could not sent initial request: Input/output error");
    testing::internal::GetCapturedStdout();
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
