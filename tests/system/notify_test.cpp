// The node under a service manager: a stand-in for systemd's notification socket (NOTIFY_SOCKET,
// an AF_UNIX datagram socket this program reads) hears READY=1 only after the claim, the status
// text at its pace, WATCHDOG=1 from the loop's passes (and none while the node is stopped), and
// STOPPING=1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node_fixture.h"

namespace systest {
namespace {

struct Datagram {
    Micros time_us; // when it arrived, on the bus's clock
    std::string text;
};

bool has_line(const Datagram &d, const std::string &line)
{
    std::size_t at = 0;
    while (at <= d.text.size()) {
        const std::size_t end = std::min(d.text.find('\n', at), d.text.size());
        if (d.text.compare(at, end - at, line) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// The STATUS= text of a datagram, or nothing.
std::optional<std::string> status_of(const Datagram &d)
{
    const std::size_t at = d.text.rfind("STATUS=", std::string::npos);
    if (at == std::string::npos || (at > 0 && d.text[at - 1] != '\n'))
        return std::nullopt;
    const std::size_t end = d.text.find('\n', at);
    return d.text.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// The stand-in: every datagram with its arrival time, read by a thread of its own.
class ManagerSocket {
public:
    // `name` as NOTIFY_SOCKET gives it: "@abstract" or a path.
    explicit ManagerSocket(std::string name) : name_(std::move(name))
    {
        if (name_[0] == '/')
            unlink(name_.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name_.copy(address.sun_path, name_.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        if (name_[0] == '@')
            address.sun_path[0] = '\0';
        else
            length++;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr *>(&address), length) < 0)
            throw std::runtime_error("cannot bind the stand-in notification socket " + name_);
        stop_fd_ = eventfd_like();
        thread_ = std::thread([this] { receive_loop(); });
    }
    ~ManagerSocket()
    {
        const char one = 1;
        (void)!write(stop_fd_, &one, 1);
        thread_.join();
        close(fd_);
        close(stop_fd_);
        close(stop_read_);
        if (name_[0] == '/')
            unlink(name_.c_str());
    }
    ManagerSocket(const ManagerSocket &) = delete;
    ManagerSocket &operator=(const ManagerSocket &) = delete;

    std::string env() const { return "NOTIFY_SOCKET=" + name_; }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams_.size();
    }
    std::vector<Datagram> since(std::size_t from) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return {datagrams_.begin() + static_cast<std::ptrdiff_t>(std::min(from, datagrams_.size())),
                datagrams_.end()};
    }
    // Index of the first datagram at or after `from` that `match` accepts, waiting up to
    // `timeout` for it.
    std::optional<std::size_t> wait_for(std::size_t from,
                                        const std::function<bool(const Datagram &)> &match,
                                        std::chrono::milliseconds timeout = kLongWait) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < datagrams_.size(); i++) {
                if (match(datagrams_[i])) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::string all() const
    {
        std::string out;
        for (const Datagram &d : since(0))
            out += std::to_string(d.time_us) + " [" + d.text + "]\n";
        return out;
    }

private:
    int eventfd_like()
    {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) < 0)
            throw std::runtime_error("pipe2");
        stop_read_ = pipe_fds[0];
        return pipe_fds[1];
    }
    void receive_loop()
    {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
        char buffer[4096];
        while (poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            datagrams_.push_back({now_us(), std::string(buffer, static_cast<std::size_t>(n))});
            changed_.notify_all();
        }
    }

    std::string name_;
    int fd_ = -1;
    int stop_fd_ = -1;
    int stop_read_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Datagram> datagrams_;
    std::thread thread_;
};

const auto is_ready = [](const Datagram &d) { return has_line(d, "READY=1"); };
const auto is_ping = [](const Datagram &d) { return has_line(d, "WATCHDOG=1"); };

class Notify : public NodeTest {
protected:
    // Starts the node on its interface with `env` and waits for its claim.
    void start_managed(const std::vector<std::string> &env,
                       const std::vector<std::string> &args = {node_interface()})
    {
        const std::size_t from = bus->size();
        node.start(args, NodeProcess::Stdout::capture, env);
        const auto claim = bus->wait_for(from, is_node_claim, kLongWait);
        if (!claim)
            throw std::runtime_error("the node sent no Address Claimed message after start");
        first_claim = *claim;
    }
    static std::string abstract_name()
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        return "@lightnode-notify-" + std::string(info->name());
    }
};

TEST_F(Notify, ReadyOnlyAfterTheClaimTimerThenTheStatusText)
{
    // The path form of NOTIFY_SOCKET, as systemd gives it (/run/systemd/notify).
    ManagerSocket manager("/tmp/lightnode-notify-test.socket");
    start_managed({manager.env()});
    const Micros claim_us = bus->at(first_claim).time_us;
    const auto ready = manager.wait_for(0, is_ready);
    ASSERT_TRUE(ready) << manager.all();
    const std::vector<Datagram> heard = manager.since(0);
    EXPECT_GE(heard[*ready].time_us - claim_us, kClaimTimerUs) << manager.all();
    for (std::size_t i = 0; i < *ready; i++)
        EXPECT_FALSE(is_ready(heard[i])) << manager.all();
    EXPECT_EQ(status_of(heard.front()),
              "claiming at 127; LEDs off off off off; 0 DTCs; 0 frames logged")
        << manager.all();

    const auto running = manager.wait_for(*ready, [](const Datagram &d) {
        const auto status = status_of(d);
        return status && status->rfind("running at 127; LEDs off off off off; 0 DTCs; ", 0) == 0;
    });
    EXPECT_TRUE(running) << manager.all();
    // The lamps reach the text.
    send(ccvs_frame(1, 0));
    const auto lit = manager.wait_for(*ready, [](const Datagram &d) {
        const auto status = status_of(d);
        return status && status->find("LEDs on on on on; 0 DTCs; ") != std::string::npos;
    });
    EXPECT_TRUE(lit) << manager.all();
    EXPECT_EQ(manager.wait_for(*ready + 1, is_ready, std::chrono::milliseconds(0)), std::nullopt)
        << "READY=1 once: " << manager.all();
    // Under the manager the status line is not written; the rest of standard output is.
    EXPECT_EQ(node.out().find("State: ["), std::string::npos) << node.out();
    EXPECT_NE(node.out().find("Socket created"), std::string::npos) << node.out();
}

// Frames all the time change the count in the text: it still goes out at most once a second.
TEST_F(Notify, StatusTextAtMostOnceASecond)
{
    ManagerSocket manager(abstract_name());
    start_managed({manager.env()});
    ASSERT_TRUE(manager.wait_for(0, is_ready)) << manager.all();
    const std::size_t from = manager.size();
    const Micros until = now_us() + 4'500'000;
    while (now_us() < until) {
        send(make_frame(CAN_EFF_FLAG | 0x18FEF200U, {1, 2, 3, 4, 5, 6, 7, 8}));
        pause_ms(20);
    }
    settle();
    std::vector<Micros> times;
    std::vector<std::string> texts;
    for (const Datagram &d : manager.since(from)) {
        if (const auto status = status_of(d)) {
            times.push_back(d.time_us);
            texts.push_back(*status);
        }
    }
    ASSERT_GE(times.size(), 3U) << manager.all();
    for (std::size_t i = 1; i < times.size(); i++) {
        // The node's pacing is exact; the arrival times here carry the scheduler's jitter.
        EXPECT_GE(times[i] - times[i - 1], 950'000) << manager.all();
        EXPECT_NE(texts[i], texts[i - 1]) << "only a change is sent: " << manager.all();
    }
    EXPECT_NE(texts.back().find(" frames logged"), std::string::npos) << manager.all();
}

TEST_F(Notify, WatchdogPingsFromThePassesAndNoneWhileStopped)
{
    ManagerSocket manager(abstract_name());
    start_managed({manager.env(), "WATCHDOG_USEC=1000000"});
    ASSERT_TRUE(manager.wait_for(0, is_ready)) << manager.all();
    // The idle node: a ping every half second, from passes it makes for the ping alone.
    const std::size_t from = manager.size();
    pause_ms(4000);
    std::vector<Micros> pings;
    for (const Datagram &d : manager.since(from))
        if (is_ping(d))
            pings.push_back(d.time_us);
    ASSERT_GE(pings.size(), 5U) << manager.all();
    for (std::size_t i = 1; i < pings.size(); i++) {
        EXPECT_GE(pings[i] - pings[i - 1], 450'000)
            << "never sooner than half the interval: " << manager.all();
        EXPECT_LT(pings[i] - pings[i - 1], 1'000'000) << "within the interval: " << manager.all();
    }

    // Stopped, the node makes no passes and sends nothing: a fixed window of three intervals.
    node.signal(SIGSTOP);
    pause_ms(300);
    const std::size_t stopped = manager.size();
    pause_ms(3000);
    EXPECT_EQ(manager.size(), stopped) << manager.all();
    node.signal(SIGCONT);
    EXPECT_TRUE(manager.wait_for(stopped, is_ping))
        << "pings again once it runs: " << manager.all();
    EXPECT_EQ(stop_node(SIGTERM), 0);
    const auto stopping =
        manager.wait_for(stopped, [](const Datagram &d) { return has_line(d, "STOPPING=1"); });
    EXPECT_TRUE(stopping) << manager.all();
}

// WATCHDOG_PID names another process: the watchdog is not the node's, and it sends no ping.
TEST_F(Notify, NoPingForAWatchdogOfAnotherProcess)
{
    ManagerSocket manager(abstract_name());
    start_managed({manager.env(), "WATCHDOG_USEC=1000000", "WATCHDOG_PID=1"});
    ASSERT_TRUE(manager.wait_for(0, is_ready)) << manager.all();
    pause_ms(2000);
    for (const Datagram &d : manager.since(0))
        EXPECT_FALSE(is_ping(d)) << manager.all();
}

// While the interface is down the node is not ready, and its status text says why, in the
// words of its line on standard error.
TEST_F(Notify, WaitingForTheLinkIsTheStatusTextAndReadyComesOnceItIsUp)
{
    if (on_controllers())
        GTEST_SKIP() << "makes and brings up a vcan interface of its own";
    const std::string iface = "lnnotify0";
    shell("ip link add dev " + iface + " type vcan");
    ManagerSocket manager(abstract_name());
    node.start({iface}, NodeProcess::Stdout::capture, {manager.env()});
    const std::string waiting = iface + " is down; waiting for it to come up";
    const auto said =
        manager.wait_for(0, [&](const Datagram &d) { return status_of(d) == waiting; });
    EXPECT_TRUE(said) << manager.all();
    EXPECT_TRUE(node.wait_output(
        [&](const std::string &, const std::string &err) {
            return err.find(waiting) != std::string::npos;
        },
        kLongWait))
        << node.err();
    pause_ms(1500); // a fixed window: nothing else while it waits
    EXPECT_EQ(manager.size(), 1U) << manager.all();
    shell("ip link set " + iface + " up");
    EXPECT_TRUE(manager.wait_for(0, is_ready, std::chrono::milliseconds(10000))) << manager.all();
    EXPECT_EQ(stop_node(SIGTERM), 0);
    shell("ip link del dev " + iface);
}

// Without NOTIFY_SOCKET the node is as it always was: the status line on standard output.
TEST_F(Notify, WithoutNotifySocketTheStatusLineStays)
{
    start_managed({"WATCHDOG_USEC=1000000"});
    wait_running();
    EXPECT_TRUE(node.wait_output(
        [](const std::string &out, const std::string &) {
            return out.find("LEDs: [x] [x] [x] [x] State: [2] SA: [127]\r") != std::string::npos;
        },
        kLongWait))
        << node.out();
}

} // namespace
} // namespace systest
