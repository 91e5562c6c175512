#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "can/frame_batch.h"
#include "node/frame_log.h"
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
class Loop : public NodeCase {
protected:
    void SetUp() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        options.start_us = std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
        NodeCase::SetUp();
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
    EXPECT_EQ(node.claim.node_state, NODE_CLAIMING) << "a pass ran after the stop request";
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
    EXPECT_EQ(node.claim.node_state, NODE_CLAIMING);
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
    EXPECT_EQ(node.lamps.light_state.lights_active, 1) << "the queued frame was dispatched";
    EXPECT_NE(out.find("LEDs: [o] [x] [x] [o]"), std::string::npos) << out;
}

// A frame of a numbered run from 0x21 that routes nowhere: its identifier carries the number.
can_frame numbered(unsigned i)
{
    can_frame f{};
    f.can_id = (0x18FF0021u | (i & 0xFF) << 8) | CAN_EFF_FLAG;
    f.len = 8;
    f.data[0] = static_cast<std::uint8_t>(i);
    return f;
}

// A Request for Address Claimed to all, from 0x21: the node answers it with its claim at once.
can_frame request_for_claims()
{
    can_frame f{};
    f.can_id = 0x98EAFF21u;
    f.len = 3;
    f.data[1] = 0xEE;
    return f;
}

// The loop with the node's frame log open in a directory of its own, for the cases that end
// with a failure: what the log holds when node_loop has returned.
class LoopEnd : public Loop {
protected:
    void SetUp() override
    {
        Loop::SetUp();
        char pattern[] = "/tmp/lightnode-loop-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/program_c.txt";
        node.io.frame_log = frame_log_open(path.c_str());
        ASSERT_GE(node.io.frame_log.file.fd, 0);
    }
    void TearDown() override
    {
        Loop::TearDown();
        std::remove(path.c_str());
        std::remove((path + ".1").c_str());
        rmdir(dir.c_str());
    }

    // The identifiers of the log's entries, in their order.
    std::vector<canid_t> logged_ids() const
    {
        std::ifstream in(path);
        std::vector<canid_t> ids;
        std::string line;
        while (std::getline(in, line))
            if (const auto at = line.find("ID:"); at != std::string::npos)
                ids.push_back(
                    static_cast<canid_t>(std::stoul(line.substr(at + 3, 8), nullptr, 16)));
        return ids;
    }

    // node_loop; its status and what it said on standard error.
    std::string run_loop_err(int &status)
    {
        testing::internal::CaptureStderr();
        run_loop(status);
        return testing::internal::GetCapturedStderr();
    }

    std::string dir, path;
};

// The claim that answers the third frame of a batch cannot be written (the bus's end is gone):
// the node ends with the claim's message, and the log holds every frame of the batch, those
// after the failed one too.
TEST_F(LoopEnd, ASendThatFailsInTheMiddleOfABatchKeepsTheBatchInTheLog)
{
    const can_frame frames[] = {numbered(1), numbered(2), request_for_claims(), numbered(3),
                                numbered(4)};
    for (const can_frame &f : frames)
        ASSERT_EQ(write(bus.bus, &f, sizeof f), static_cast<ssize_t>(sizeof f));
    close(bus.bus);
    bus.bus = -1;
    int status = -1;
    const std::string err = run_loop_err(status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find(": could not sent claim for request: Connection refused\n"),
              std::string::npos)
        << err;
    std::vector<canid_t> sent;
    for (const can_frame &f : frames)
        sent.push_back(f.can_id & CAN_EFF_MASK);
    EXPECT_EQ(logged_ids(), sent);
}

// A read that fails for good while frames are still queued: the bus's end closes, and the
// node's claim for the Request in the first batch comes back as "connection refused" on the
// socket, which the kernel reports ahead of the frames still queued. Every frame read before
// that read is in the log, and no other.
TEST_F(LoopEnd, AReadThatFailsBetweenBatchesKeepsEveryFrameReadInTheLog)
{
    // Connected UDP sockets on the loopback: the refusal of our claim (ICMP port unreachable)
    // sets the error that the next read returns.
    const auto udp_socket = [] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        return fd;
    };
    const auto connect_to = [](int fd, int peer) {
        sockaddr_in at{};
        socklen_t length = sizeof at;
        EXPECT_EQ(getsockname(peer, reinterpret_cast<sockaddr *>(&at), &length), 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&at), length), 0);
    };
    const int node_end = udp_socket();
    const int bus_end = udp_socket();
    connect_to(node_end, bus_end);
    connect_to(bus_end, node_end);
    node.io.node_socket = node_end;

    // More than one batch: the second read finds the error.
    std::vector<can_frame> frames;
    for (unsigned i = 0; i < BATCH_FRAMES + 6; i++)
        frames.push_back(i == 1 ? request_for_claims() : numbered(i));
    for (const can_frame &f : frames)
        ASSERT_EQ(send(bus_end, &f, sizeof f, 0), static_cast<ssize_t>(sizeof f));
    close(bus_end);

    int status = -1;
    const std::string err = run_loop_err(status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("CAN read: Connection refused\n"), std::string::npos) << err;
    int unread = 0;
    for (can_frame f{}; recv(node_end, &f, sizeof f, MSG_DONTWAIT) == sizeof f;)
        unread++;
    close(node_end);
    const std::size_t read = frames.size() - static_cast<std::size_t>(unread);
    EXPECT_GE(read, BATCH_FRAMES) << "the first batch was read whole";
    EXPECT_LT(read, frames.size()) << "the read failed while frames were queued";
    std::vector<canid_t> expected;
    for (std::size_t n = 0; n < read; n++)
        expected.push_back(frames[n].can_id & CAN_EFF_MASK);
    EXPECT_EQ(logged_ids(), expected);
}

} // namespace
