#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "can/can_socket.h"
#include "can/frame_batch.h"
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
TEST(CanSend, AShortLightingDataWriteFailsThePassWithEio)
{
    ShortWriteFile file;
    testing::internal::CaptureStdout(); // the status line of the pass
    Node node;
    node_setup(node, file.fd, NODE_NAME);
    node.claim.node_state = NODE_RUNNING;
    file.limit();
    errno = 0;
    EXPECT_FAILS(node_periodic_outputs(node, 1000000), "could not sent initial request", EIO);
    file.unlimit();
    testing::internal::GetCapturedStdout();
}

using NodeTransmit = NodeCase;

TEST_F(NodeTransmit, ReportsRefusalsOncePerEpisode)
{
    const std::uint8_t led[4] = {};
    const can_frame f = lighting_data_compose(led, 5);
    EXPECT_EQ(node_transmit(node.io, node.claim, f), CAN_SEND_OK);
    ASSERT_TRUE(bus.next());

    const int queued = bus.fill();
    testing::internal::CaptureStderr();
    EXPECT_EQ(node_transmit(node.io, node.claim, f), CAN_SEND_REFUSED);
    EXPECT_TRUE(node.io.transmit_refusing);
    EXPECT_EQ(node_transmit(node.io, node.claim, f), CAN_SEND_REFUSED);
    EXPECT_EQ(node_transmit(node.io, node.claim, f), CAN_SEND_REFUSED);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
    EXPECT_NE(refused.find(": CAN transmit refused: Resource temporarily unavailable"),
              std::string::npos)
        << refused;

    for (int i = 0; i < queued; i++)
        bus.next();
    testing::internal::CaptureStderr();
    EXPECT_EQ(node_transmit(node.io, node.claim, f), CAN_SEND_OK);
    EXPECT_EQ(node_transmit(node.io, node.claim, f), CAN_SEND_OK);
    const std::string resumed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(resumed.begin(), resumed.end(), '\n'), 1) << resumed;
    EXPECT_NE(resumed.find(": CAN transmit resumed"), std::string::npos) << resumed;
    EXPECT_FALSE(node.io.transmit_refusing);
}

TEST_F(NodeTransmit, OtherErrorsFail)
{
    node.io.node_socket = -1;
    EXPECT_EQ(node_transmit(node.io, node.claim, address_claimed_compose(NODE_NAME, 127)),
              CAN_SEND_FAILED);
    EXPECT_FALSE(node.io.transmit_refusing) << "a hard failure is no refusal";
}

// Puts one control message in message n's buffer, as recvmmsg leaves it.
void put_control(FrameBatch &batch, unsigned n, int level, int type, std::uint32_t value)
{
    msghdr &header = batch.messages[n].msg_hdr;
    header.msg_controllen = CMSG_SPACE(sizeof value);
    cmsghdr *c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof value);
    std::memcpy(CMSG_DATA(c), &value, sizeof value);
}

TEST(FrameBatch, TheDropCounterIsTheLatestFrameThatCarriesOne)
{
    auto batch = std::make_unique<FrameBatch>();
    frame_batch_init(*batch);
    for (mmsghdr &m : batch->messages)
        m.msg_hdr.msg_controllen = 0; // as read: nothing carried
    std::uint32_t counter = 77;
    EXPECT_FALSE(frame_batch_drop_counter(*batch, 3, counter));
    EXPECT_EQ(counter, 77u);

    put_control(*batch, 1, SOL_SOCKET, SO_RXQ_OVFL, 5);
    put_control(*batch, 2, SOL_SOCKET, SO_TIMESTAMP, 9); // another option's: not a count
    put_control(*batch, 3, SOL_SOCKET, SO_RXQ_OVFL, 12);
    struct Case {
        int count;
        bool found;
        std::uint32_t counter;
    };
    for (const Case c : {Case{1, false, 0}, Case{2, true, 5}, Case{3, true, 5}, Case{4, true, 12},
                         Case{64, true, 12}}) {
        counter = 0;
        EXPECT_EQ(frame_batch_drop_counter(*batch, c.count, counter), c.found) << c.count;
        EXPECT_EQ(counter, c.counter) << c.count;
    }
}

// The kernel's own counter, on a socket any kernel has: a UDP socket on the loopback with a
// receive queue too small for what is sent to it. Every datagram is one 16-byte frame.
TEST(FrameBatch, ReadsTheKernelsDropCounterAfterTheQueueOverflowed)
{
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    if (can_receive_drop_counts(receiver) < 0 && errno == ENOPROTOOPT) {
        close(sender);
        close(receiver);
        GTEST_SKIP() << "no SO_RXQ_OVFL here: qemu-user does not emulate it";
    }
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(getsockopt(receiver, SOL_SOCKET, SO_RXQ_OVFL, &on, &length), 0);
    EXPECT_EQ(on, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t address_length = sizeof address;
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &address_length), 0);
    ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    const can_frame f{};
    constexpr int SENT = 500;
    for (int n = 0; n < SENT; n++)
        ASSERT_EQ(send(sender, &f, sizeof f, 0), static_cast<ssize_t>(sizeof f));
    auto batch = std::make_unique<FrameBatch>();
    frame_batch_init(*batch);
    int queued = 0;
    std::uint32_t counter = 0;
    for (int read; (read = can_receive_batch(receiver, *batch)) > 0;) {
        queued += read;
        EXPECT_FALSE(frame_batch_drop_counter(*batch, read, counter))
            << "queued before the first drop: no count";
    }
    ASSERT_GT(queued, 0);
    ASSERT_LT(queued, SENT) << "the queue never overflowed";

    // The next frame queued carries the count, and a batch offers the control room again.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(send(sender, &f, sizeof f, 0), static_cast<ssize_t>(sizeof f));
        ASSERT_EQ(can_receive_batch(receiver, *batch), 1);
        ASSERT_TRUE(frame_batch_drop_counter(*batch, 1, counter));
        EXPECT_EQ(counter, static_cast<std::uint32_t>(SENT - queued));
    }
    close(sender);
    close(receiver);
}

} // namespace

// Any socket has a receive queue; a UDP one stands in for the CAN socket on a host without CAN.
TEST(CanSocket, GrowsTheReceiveQueueAndSaysWhatItGot)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    int before = 0;
    socklen_t length = sizeof before;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &before, &length), 0);
    const int granted = can_grow_receive_queue(s, CAN_RECEIVE_QUEUE_BYTES);
    int after = 0;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &after, &length), 0);
    EXPECT_EQ(granted, after);
    // The ask is clamped to rmem_max and doubled, for root too; Debian's default is rmem_max
    // itself, so anything not larger than before means the ask went nowhere.
    int rmem_max = 0;
    std::FILE *limit = std::fopen("/proc/sys/net/core/rmem_max", "r");
    ASSERT_NE(limit, nullptr);
    ASSERT_EQ(std::fscanf(limit, "%d", &rmem_max), 1);
    std::fclose(limit);
    EXPECT_EQ(granted, 2 * std::min(rmem_max, CAN_RECEIVE_QUEUE_BYTES));
    EXPECT_GT(granted, before);
    close(s);
    EXPECT_EQ(can_grow_receive_queue(s, CAN_RECEIVE_QUEUE_BYTES), -1);
    EXPECT_EQ(errno, EBADF);
}
