#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "j1939/diagnostics.h"
#include "lights/light_clock.h"
#include "lights/light_rules.h"
#include "node/claim.h"
#include "node/node.h"
#include "node/notify.h"
#include "node/periodic_outputs.h"
#include "tests/unit/notify_listener.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/sysfs_tree.h"
#include "tests/unit/test_node.h"

namespace {

constexpr std::int64_t S = 1000000;

NotifyReadings readings(int state, std::uint8_t address, std::uint64_t frames = 0, int dtcs = 0,
                        std::uint8_t led0 = 0)
{
    return {state, address, {led0, 0, 0, 0}, dtcs, frames};
}

std::string status_text(const NotifyReadings &r)
{
    char out[NOTIFY_STATUS_MAX];
    const int length = notify_format_status(out, r);
    EXPECT_EQ(static_cast<std::size_t>(length), std::strlen(out));
    return out;
}

TEST(NotifyStatus, ShowsStateAddressLampsAndCounts)
{
    const struct {
        NotifyReadings readings;
        const char *text;
    } cases[] = {
        {{2, 127, {1, 0, 0, 1}, 0, 12345},
         "running at 127; LEDs on off off on; 0 DTCs; 12,345 frames logged"},
        {{1, 127, {0, 0, 0, 0}, 0, 0},
         "claiming at 127; LEDs off off off off; 0 DTCs; 0 frames logged"},
        {{3, 254, {0, 200, 0, 0}, 1, 1},
         "cannot claim at 254; LEDs off on off off; 1 DTC; 1 frame logged"},
        {{2, 0, {1, 1, 1, 1}, 4, 999}, "running at 0; LEDs on on on on; 4 DTCs; 999 frames logged"},
        {{2, 3, {0, 0, 1, 0}, 2, 1000},
         "running at 3; LEDs off off on off; 2 DTCs; 1,000 frames logged"},
        {{2, 253, {0, 0, 0, 0}, 0, 1234567},
         "running at 253; LEDs off off off off; 0 DTCs; 1,234,567 frames logged"},
        {{7, 127, {0, 0, 0, 0}, 0, 100000},
         "state 7 at 127; LEDs off off off off; 0 DTCs; 100,000 frames logged"},
        {{INT_MIN, 255, {1, 1, 1, 1}, INT_MAX, UINT64_MAX},
         "state -2147483648 at 255; LEDs on on on on; 2,147,483,647 DTCs; "
         "18,446,744,073,709,551,615 frames logged"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(status_text(c.readings), c.text);
}

TEST(NotifyReady, OnlyWhileRunningOrCannotClaimAt254)
{
    const struct {
        int state;
        std::uint8_t address;
        bool holds;
    } cases[] = {
        {NODE_CLAIMING, 127, false},     {NODE_RUNNING, 127, true},
        {NODE_RUNNING, 0, true},         {NODE_CANNOT_CLAIM, 254, true},
        {NODE_CANNOT_CLAIM, 127, false}, {NODE_CLAIMING, 254, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(notify_holds_address(c.state, c.address), c.holds)
            << c.state << "/" << +c.address;
}

TEST(NotifyWatchdog, IntervalAsTheEnvironmentGivesIt)
{
    const struct {
        const char *usec;
        const char *pid;
        std::int64_t interval;
    } cases[] = {
        {"5000000", nullptr, 5000000},
        {"5000000", "4242", 5000000},
        {"5000000", "4243", 0},
        {"5000000", "", 0},
        {"5000000", "42x", 0},
        {nullptr, nullptr, 0},
        {"", nullptr, 0},
        {"0", nullptr, 0},
        {"-5", nullptr, 0},
        {"5s", nullptr, 0},
        {" 5", nullptr, 0},
        {"18446744073709551615", nullptr, 0},
        {"1", "4242", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(notify_watchdog_interval_us(c.usec, c.pid, 4242), c.interval)
            << (c.usec ? c.usec : "(unset)") << " pid " << (c.pid ? c.pid : "(unset)");
}

TEST(NotifySocket, AbsolutePathOrAbstractName)
{
    const std::string longest_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'p');
    const std::string longest_name = "@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'n');
    const struct {
        std::string text;
        bool valid;
        std::size_t length; // after sun_family
    } cases[] = {
        {"/run/systemd/notify", true, 20},
        {"@lightnode", true, 10},
        {longest_path, true, sizeof(sockaddr_un::sun_path)},
        {longest_path + "p", false, 0},
        {longest_name, true, sizeof(sockaddr_un::sun_path)},
        {longest_name + "n", false, 0},
        {"run/systemd/notify", false, 0},
        {"", false, 0},
        {"@", false, 0},
        {"vsock:2:1234", false, 0},
    };
    for (const auto &c : cases) {
        sockaddr_un address{};
        socklen_t length = 0;
        ASSERT_EQ(notify_socket_address(c.text.c_str(), address, length), c.valid) << c.text;
        if (!c.valid)
            continue;
        EXPECT_EQ(address.sun_family, AF_UNIX);
        EXPECT_EQ(length, offsetof(sockaddr_un, sun_path) + c.length) << c.text;
        if (c.text[0] == '@') {
            EXPECT_EQ(address.sun_path[0], '\0');
            EXPECT_EQ(std::string(address.sun_path + 1, c.length - 1), c.text.substr(1));
        } else {
            EXPECT_STREQ(address.sun_path, c.text.c_str());
        }
    }
    sockaddr_un address{};
    socklen_t length = 0;
    EXPECT_FALSE(notify_socket_address(nullptr, address, length));
}

// The pure decisions with a scripted time: each pass asks what to send and records it sent (or
// not), as notify_pass does with the datagram.
class NotifyPasses : public testing::Test {
protected:
    std::string pass(std::int64_t now_us, const NotifyReadings &r, bool sent = true)
    {
        const NotifyMessage message = notify_pass_message(notify, r, now_us);
        notify_pass_sent(notify, message, now_us, sent);
        EXPECT_EQ(message.length, std::strlen(message.text));
        return message.text;
    }
    NodeNotify notify;
};

TEST_F(NotifyPasses, StatusOnlyWhenItChangesAndAtMostOnceASecond)
{
    EXPECT_EQ(pass(0, readings(1, 127)),
              "STATUS=claiming at 127; LEDs off off off off; 0 DTCs; 0 frames logged");
    EXPECT_EQ(notify_next_due_us(notify, 0), 1 * S) << "the recheck a second after a change";
    EXPECT_EQ(pass(100000, readings(1, 127)), "");
    // The claim: READY=1 at once, its status text after the second.
    EXPECT_EQ(pass(250000, readings(2, 127)), "READY=1");
    EXPECT_EQ(pass(999999, readings(2, 127, 5)), "");
    EXPECT_EQ(notify_next_due_us(notify, 999999), 1 * S);
    EXPECT_EQ(pass(1 * S, readings(2, 127, 6)),
              "STATUS=running at 127; LEDs off off off off; 0 DTCs; 6 frames logged");
    // No change: nothing, and nothing more owed.
    EXPECT_EQ(pass(2 * S, readings(2, 127, 6)), "");
    EXPECT_EQ(notify_next_due_us(notify, 2 * S), INT64_MAX);
    EXPECT_EQ(pass(3 * S, readings(2, 127, 6)), "");
    // A change after a quiet time goes at once; the next one within the second waits for it.
    EXPECT_EQ(pass(10 * S, readings(2, 127, 6, 1)),
              "STATUS=running at 127; LEDs off off off off; 1 DTC; 6 frames logged");
    EXPECT_EQ(pass(10 * S + 1, readings(2, 127, 6, 0, 1)), "");
    EXPECT_EQ(pass(10 * S + 2, readings(2, 127, 7, 0, 1)), "");
    EXPECT_EQ(notify_next_due_us(notify, 10 * S + 2), 11 * S);
    EXPECT_EQ(pass(11 * S, readings(2, 127, 7, 0, 1)),
              "STATUS=running at 127; LEDs on off off off; 0 DTCs; 7 frames logged");
    EXPECT_FALSE(notify.ready_owed);
}

TEST_F(NotifyPasses, ReadyOnceAtTheAddressHeld)
{
    const struct {
        const char *what;
        NotifyReadings first;
        NotifyReadings then;
    } cases[] = {
        {"claimed", readings(2, 127), readings(2, 127)},
        {"cannot claim", readings(3, 254), readings(3, 254)},
        {"claimed, then moved", readings(2, 127), readings(2, 130)},
        {"claimed, then lost", readings(2, 127), readings(3, 254)},
    };
    for (const auto &c : cases) {
        notify = {};
        EXPECT_EQ(pass(0, readings(1, 127)).find("READY"), std::string::npos) << c.what;
        EXPECT_EQ(pass(S / 4, c.first), "READY=1") << c.what;
        EXPECT_EQ(pass(2 * S, c.then).find("READY"), std::string::npos) << c.what;
        EXPECT_EQ(pass(4 * S, c.then), "") << c.what;
    }
}

TEST_F(NotifyPasses, WatchdogPingsFromPassesNeverSoonerThanHalfTheInterval)
{
    notify.watchdog_us = 4 * S;
    std::vector<std::int64_t> pings;
    // Passes every 0.3 s for 10 s, then none for 7 s (a hung loop), then again.
    std::vector<std::int64_t> passes;
    for (std::int64_t t = 0; t <= 10 * S; t += 300000)
        passes.push_back(t);
    for (std::int64_t t = 17 * S; t <= 20 * S; t += 300000)
        passes.push_back(t);
    for (const std::int64_t t : passes) {
        const NotifyMessage message = notify_pass_message(notify, readings(2, 127), t);
        notify_pass_sent(notify, message, t, true);
        if (message.ping) {
            EXPECT_NE(std::string(message.text).find("WATCHDOG=1"), std::string::npos);
            pings.push_back(t);
        }
    }
    // The first pass, then the first pass 2 s or more after the one before.
    const std::vector<std::int64_t> want = {0,       2100000, 4200000, 6300000,
                                            8400000, 17 * S,  19100000};
    EXPECT_EQ(pings, want);
    EXPECT_EQ(notify_next_due_us(notify, 20 * S), 21100000) << "the loop wakes for the next ping";
}

TEST_F(NotifyPasses, NoWatchdogNoPingAndNoWake)
{
    for (std::int64_t t = 0; t < 10 * S; t += S / 2)
        EXPECT_EQ(pass(t, readings(2, 127)).find("WATCHDOG"), std::string::npos);
    EXPECT_EQ(notify_next_due_us(notify, 10 * S), INT64_MAX);
}

TEST_F(NotifyPasses, AllThreeInOneDatagram)
{
    notify.watchdog_us = 5 * S;
    EXPECT_EQ(pass(0, readings(2, 127)),
              "READY=1\nSTATUS=running at 127; LEDs off off off off; 0 DTCs; 0 frames logged\n"
              "WATCHDOG=1");
}

// A datagram that did not go out: nothing before NOTIFY_RETRY_US, then what is still owed.
TEST_F(NotifyPasses, AFailedDatagramIsTriedAgainAfterThePause)
{
    notify.watchdog_us = 4 * S;
    const std::string all =
        "READY=1\nSTATUS=running at 127; LEDs off off off off; 0 DTCs; 0 frames "
        "logged\nWATCHDOG=1";
    EXPECT_EQ(pass(0, readings(2, 127), false), all);
    EXPECT_TRUE(notify.ready_owed);
    EXPECT_EQ(notify_next_due_us(notify, 0), NOTIFY_RETRY_US);
    EXPECT_EQ(pass(NOTIFY_RETRY_US - 1, readings(2, 127)), "") << "not within the pause";
    EXPECT_EQ(pass(NOTIFY_RETRY_US, readings(2, 127)), "READY=1\nWATCHDOG=1")
        << "the status text waits for its second";
    EXPECT_FALSE(notify.ready_owed);
    EXPECT_EQ(pass(S, readings(2, 127)),
              "STATUS=running at 127; LEDs off off off off; 0 DTCs; 0 frames logged");
    EXPECT_EQ(notify_next_due_us(notify, S), 2 * S);
}

// The node's passes with a stand-in service manager: a socket the case reads.
class NotifyNode : public NodeCase {
protected:
    NotifyNode() : NodeCase({.leds = true, .dm1_due_us = 60 * S}) {}
    void TearDown() override { notify_close(node.notify); }

    void start(const char *watchdog_usec)
    {
        const std::string pid = std::to_string(getpid());
        notify_start(node.notify, manager.name.c_str(), watchdog_usec, pid.c_str());
    }
    // One pass at `t_us`; returns what it printed on standard output.
    std::string pass_at(std::int64_t t_us)
    {
        scripted_clock_set(t_us);
        testing::internal::CaptureStdout();
        EXPECT_GO_ON(node_periodic_outputs(node, monotonic_us()));
        return testing::internal::GetCapturedStdout();
    }

    NotifyListener manager;
};

TEST_F(NotifyNode, ReadyAfterTheClaimTimerAndNoStatusLine)
{
    start("5000000");
    EXPECT_EQ(pass_at(1000), "") << "no status line on standard output";
    EXPECT_EQ(manager.take(),
              std::vector<std::string>{"STATUS=claiming at 127; LEDs off off off off; 0 DTCs; "
                                       "0 frames logged\nWATCHDOG=1"});
    pass_at(100000);
    EXPECT_EQ(manager.take(), std::vector<std::string>{}) << "no READY=1 before the claim timer";
    claim_note_timer_expired(node.claim);
    pass_at(251000);
    EXPECT_EQ(node.claim.node_state, NODE_RUNNING);
    EXPECT_EQ(manager.take(), std::vector<std::string>{"READY=1"});
    pass_at(1001000);
    EXPECT_EQ(manager.take(),
              std::vector<std::string>{"STATUS=running at 127; LEDs off off off off; 0 DTCs; "
                                       "0 frames logged"});
}

TEST_F(NotifyNode, ActiveDtcsAndLampsReachTheStatusText)
{
    start(nullptr);
    node.claim.node_state = NODE_RUNNING;
    lights_on_ccvs(node.lamps.light_state, 1, 0); // lights on: all four lamps
    // LED2's and LED4's duty files refuse the write: two active DTCs.
    const int refusing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int duty_fds[2] = {node.lamps.pwm_channels.channel[1].duty_fd,
                             node.lamps.pwm_channels.channel[3].duty_fd};
    node.lamps.pwm_channels.channel[1].duty_fd = refusing;
    node.lamps.pwm_channels.channel[3].duty_fd = refusing;
    testing::internal::CaptureStderr();
    pass_at(1000);
    testing::internal::GetCapturedStderr();
    node.lamps.pwm_channels.channel[1].duty_fd = duty_fds[0];
    node.lamps.pwm_channels.channel[3].duty_fd = duty_fds[1];
    close(refusing);
    const std::vector<std::string> heard = manager.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].substr(heard[0].find("STATUS=")),
              "STATUS=running at 127; LEDs on on on on; 2 DTCs; 0 frames logged");
}

// An idle node still makes passes for the watchdog: the wake-up is the ping's, and that pass
// pings.
TEST_F(NotifyNode, AnIdleNodeWakesForThePing)
{
    start("3000000");
    node.claim.node_state = NODE_CANNOT_CLAIM;
    node.claim.source_address = 254;
    pass_at(1000);
    manager.take();
    pass_at(1001000); // the status recheck
    manager.take();
    // The loop's wake-ups, each a pass, until the ping's.
    EXPECT_EQ(notify_next_due_us(node.notify, 1001000), 1501000) << "half the interval after";
    std::int64_t now = 1001000;
    std::vector<std::string> heard;
    while (heard.empty() && now < 1501000) {
        now = node_next_wake_us(node, now);
        ASSERT_LE(now, 1501000);
        pass_at(now);
        heard = manager.take();
    }
    EXPECT_EQ(now, 1501000);
    EXPECT_EQ(heard, std::vector<std::string>{"WATCHDOG=1"});
}

TEST_F(NotifyNode, AWatchdogForAnotherProcessIsNotPinged)
{
    notify_start(node.notify, manager.name.c_str(), "3000000", "1");
    pass_at(1000);
    const std::vector<std::string> heard = manager.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].find("WATCHDOG"), std::string::npos) << heard[0];
    EXPECT_EQ(node.notify.watchdog_us, 0);
}

// Without NOTIFY_SOCKET, nothing changes: the status line, and no wake-up of its own.
TEST_F(NotifyNode, WithoutNotifySocketTheStatusLineStays)
{
    notify_start(node.notify, nullptr, "3000000", nullptr);
    EXPECT_FALSE(node.notify.managed);
    EXPECT_EQ(pass_at(1000), "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r");
    EXPECT_EQ(notify_next_due_us(node.notify, 1000), INT64_MAX);
    EXPECT_EQ(manager.take(), std::vector<std::string>{});
}

// A NOTIFY_SOCKET that names no socket: one line, no status line either, and nothing owed.
TEST_F(NotifyNode, AnUnusableNotifySocketIsOneLine)
{
    testing::internal::CaptureStderr();
    notify_start(node.notify, "relative/notify", "3000000", nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NOTIFY_SOCKET relative/notify: no socket address"), std::string::npos)
        << err;
    EXPECT_EQ(pass_at(1000), "");
    EXPECT_EQ(notify_next_due_us(node.notify, 1000), INT64_MAX);
}

// A manager that went away: the first failure says so once, and the node runs on.
TEST_F(NotifyNode, AManagerGoneIsOneLine)
{
    start("3000000");
    close(manager.fd);
    manager.fd = -1;
    testing::internal::CaptureStderr();
    pass_at(1000);
    pass_at(200000);
    pass_at(400000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("service manager notification: "), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(notify_next_due_us(node.notify, 400000), 400000 + NOTIFY_RETRY_US)
        << "the ping owed, after the pause";
}

TEST_F(NotifyNode, StoppingSaysSo)
{
    start(nullptr);
    notify_stopping(node.notify);
    EXPECT_EQ(manager.take(), std::vector<std::string>{"STOPPING=1\nSTATUS=stopping"});
}

} // namespace
