#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <net/if.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include "node/join.h"
#include "node/notify.h"
#include "node/signals.h"
#include "tests/unit/notify_listener.h"

namespace {

// A run of failed tries: each says why only when the reason changed.
TEST(JoinFailure, IsNewOnlyWhenTheStageOrTheReasonChanges)
{
    const struct {
        JoinStage stage;
        int reason;
        bool is_new;
    } tries[] = {
        {JOIN_SOCKET, EAFNOSUPPORT, true},  {JOIN_SOCKET, EAFNOSUPPORT, false},
        {JOIN_SOCKET, EAFNOSUPPORT, false}, {JOIN_BIND, ENODEV, true},
        {JOIN_BIND, ENODEV, false},         {JOIN_BIND, ENETDOWN, true},
        {JOIN_BIND, ENODEV, true},          {JOIN_SOCKET, ENODEV, true},
        {JOIN_SOCKET, ENODEV, false},       {JOIN_BIND, ENODEV, true},
        {JOIN_LINK, ENETDOWN, true},        {JOIN_LINK, ENETDOWN, false},
        {JOIN_BIND, ENETDOWN, true},        {JOIN_LINK, ENETDOWN, true},
    };
    JoinFailure last{JOIN_SOCKET, 0};
    int n = 0;
    for (const auto &t : tries) {
        EXPECT_EQ(join_failure_is_new(last, t.stage, t.reason), t.is_new) << "try " << n;
        EXPECT_EQ(last.stage, t.stage);
        EXPECT_EQ(last.reason, t.reason);
        n++;
    }
}

// The retry line of every failed try, and the reason once, on standard error and as the
// service manager's status text. An interface that does not exist fails every try alike,
// whether this kernel has CAN (the bind fails) or not (the socket).
TEST(JoinBus, EveryTryPrintsTheRetryLineAndTheReasonOnce)
{
    NotifyListener manager;
    NodeNotify notify;
    notify_start(notify, manager.name.c_str(), nullptr, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(join_bus("lightnode-none", 0, 4, notify), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    std::string four;
    for (int i = 0; i < 4; i++)
        four += "Failed to create socket\n";
    EXPECT_EQ(out, four);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const std::string p = std::string(program_invocation_short_name) + ": ";
    const bool bind_failed = err.rfind(p + "bind lightnode-none: ", 0) == 0;
    const bool socket_failed = err.rfind(p + "CAN socket: ", 0) == 0;
    EXPECT_TRUE(bind_failed || socket_failed) << err;
    const std::vector<std::string> heard = manager.take();
    const std::string said = err.substr(p.size(), err.size() - p.size() - 1);
    EXPECT_EQ(heard, std::vector<std::string>{"STATUS=" + said});
    EXPECT_STREQ(notify.status_sent, said.c_str());
    notify_close(notify);
}

// The flags as SIOCGIFFLAGS gives them for vcan and for an SJA1000 controller (ip link set ...
// down/up; bus-off takes the carrier, IFF_RUNNING, away).
TEST(JoinLink, UpWithIffUpWhateverTheCarrier)
{
    const struct {
        const char *what;
        unsigned flags;
        bool up;
    } links[] = {
        {"vcan down", IFF_NOARP, false},
        {"vcan up", IFF_UP | IFF_RUNNING | IFF_NOARP, true},
        {"controller down", IFF_NOARP, false},
        {"controller up", IFF_UP | IFF_RUNNING | IFF_NOARP, true},
        {"controller up, bus-off", IFF_UP | IFF_NOARP, true},
        {"running but not up", IFF_RUNNING, false},
        {"no flags", 0, false},
    };
    for (const auto &l : links)
        EXPECT_EQ(join_link_is_up(l.flags), l.up) << l.what;
}

// A stop request ends the wait between tries at once, also one that comes while a try runs
// (the signals are held then, and let in by the wait); the mask is as it was afterwards.
TEST(JoinBus, AStopRequestEndsTheWaitAndRestoresTheMask)
{
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    install_signal_handler(SIGTERM);
    sigset_t mask_before;
    sigprocmask(SIG_SETMASK, nullptr, &mask_before);
    stop_requested = 0;

    std::atomic<bool> returned{false};
    const pthread_t joiner = pthread_self();
    std::thread sender([&] {
        // Until join_bus returns: a signal lost to a wait that ignores it hangs the case, which
        // its CTest timeout fails.
        while (!returned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pthread_kill(joiner, SIGTERM);
        }
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    NodeNotify notify; // no service manager
    const int sock = join_bus("lightnode-none", 3600, JOIN_FOREVER, notify);
    returned = true;
    sender.join();
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(sock, -1);
    EXPECT_EQ(stop_requested, 1);
    EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 1) << "at most the first try: " << out;
    sigset_t mask_after;
    sigprocmask(SIG_SETMASK, nullptr, &mask_after);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        EXPECT_EQ(sigismember(&mask_after, signal), sigismember(&mask_before, signal)) << signal;
    stop_requested = 0;
    sigaction(SIGTERM, &before, nullptr);
}

// A stop requested before the join: no try at all.
TEST(JoinBus, NoTryAfterAStopRequest)
{
    stop_requested = 1;
    testing::internal::CaptureStdout();
    NodeNotify notify;
    EXPECT_EQ(join_bus("lightnode-none", 3600, JOIN_FOREVER, notify), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    stop_requested = 0;
}

} // namespace
