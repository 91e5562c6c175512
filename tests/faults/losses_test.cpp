// Losses the node can know of, and storms that would flood its standard error: frames the
// kernel dropped for a full receive queue, a LED whose duty file stops taking writes, a storm of
// the controller's error frames, and frames without the extended-format flag.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>

#include <gtest/gtest.h>

#include "bus.h"
#include "frame_log.h"
#include "j1939_peer.h"
#include "leds.h"
#include "node_fixture.h"
#include "node_process.h"

namespace faults {
namespace {

using namespace systest;
using namespace std::chrono_literals;

constexpr const char *kDropText = " received frames dropped by the kernel (receive queue full)\n";

// An unrouted PGN whose data bytes carry a number: the frame log tells them apart.
can_frame numbered(unsigned n)
{
    return make_frame(CAN_EFF_FLAG | 0x18FECA21,
                      {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, 8);
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    }
    return found;
}

// What a paced line stands for: 1, or 1 and the N of "(N more since the last line)".
std::uint64_t stands_for(const std::string &line)
{
    const std::size_t at = line.find(" (");
    if (at == std::string::npos)
        return 1;
    return 1 + std::strtoull(line.c_str() + at + 2, nullptr, 10);
}

// A raw socket of its own on `interface` that only writes: frames, and the controller's error
// frames as a driver would deliver them to every raw socket with an error filter (vcan's local
// loopback does that). It keeps no echo, so a flood leaves the fixture's bus peer as it was.
class RawWriter {
public:
    explicit RawWriter(const std::string &interface)
    {
        socket_ = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        if (socket_ < 0)
            throw std::runtime_error("socket(PF_CAN): " + std::string(std::strerror(errno)));
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
            throw std::runtime_error("bind " + interface + ": " + std::strerror(errno));
    }
    ~RawWriter() { ::close(socket_); }
    RawWriter(const RawWriter &) = delete;
    RawWriter &operator=(const RawWriter &) = delete;

    void write(const can_frame &f)
    {
        while (::write(socket_, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
            if (errno != ENOBUFS)
                throw std::runtime_error("write a frame: " + std::string(std::strerror(errno)));
            std::this_thread::sleep_for(1ms);
        }
    }
    void write_error(canid_t error_class)
    {
        can_frame f{};
        f.can_id = CAN_ERR_FLAG | error_class;
        f.can_dlc = CAN_ERR_DLC;
        write(f);
    }

private:
    int socket_ = -1;
};

class Losses : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        if (!IsSkipped() && on_controllers() && vcan_only_)
            GTEST_SKIP() << vcan_only_;
    }
    // Why the test needs vcan; set in the test's constructor.
    const char *vcan_only_ = nullptr;
};

// ---- The kernel's receive drops

class KernelDrops : public Losses {
protected:
    KernelDrops()
    {
        vcan_only_ = "a flood that overflows the node's receive queue in a moment needs vcan: "
                     "the emulated controller takes one frame at a time from a queue of 10";
    }
};

// The node stopped (SIGSTOP) under a flood: its receive queue fills and the kernel drops the
// rest. After SIGCONT the first frame queued after the drops carries their count: one line,
// with as many frames as were sent and are not in the log; nothing in the log for them.
TEST_F(KernelDrops, AreSaidOnceWithTheirCountAndNothingIsInventedInTheLog)
{
    RawWriter flood(interface_);
    start_node();
    wait_running();
    constexpr unsigned kFlood = 4000;
    constexpr unsigned kAfter = 5;
    node.signal(SIGSTOP);
    for (unsigned n = 0; n < kFlood; n++)
        flood.write(numbered(n));
    node.signal(SIGCONT);
    pause_ms(300); // the queue read, before the frames that carry the count
    for (unsigned n = kFlood; n < kFlood + kAfter; n++)
        send(numbered(n));
    ASSERT_TRUE(node.wait_stderr_contains(kDropText, kLongWait)) << node.err();
    settle();
    pause_ms(1500); // a second line, if there were one, would be due by now
    const std::string err = node.err();
    ASSERT_EQ(stop_node(SIGTERM), 0);

    const auto lines = lines_starting(err, "lightnode: ");
    ASSERT_EQ(lines.size(), 1u) << err;
    ASSERT_NE(lines[0].find(" received frames dropped by the kernel (receive queue full)"),
              std::string::npos)
        << err;
    const unsigned long dropped = std::strtoul(lines[0].c_str() + 11, nullptr, 10);

    // The log: what was sent, in order, with every frame after the drops, and nothing else of
    // that identifier.
    std::string rest;
    const auto entries = parse_frame_log(read_file(kFrameLog), &rest);
    EXPECT_EQ(rest, "");
    const std::string numbered_prefix = " [CAN]: ID:18FECA21 DATA:";
    std::vector<unsigned> logged;
    for (const LogEntry &e : entries) {
        if (e.frame_line.rfind(numbered_prefix, 0) != 0)
            continue;
        const auto n = static_cast<unsigned>(
            std::strtoul(e.frame_line.substr(numbered_prefix.size(), 4).c_str(), nullptr, 16));
        EXPECT_EQ(e.frame_line, expected_frame_line(numbered(n))) << "an entry never sent";
        EXPECT_TRUE(logged.empty() || n > logged.back()) << "out of order or twice: " << n;
        logged.push_back(n);
    }
    const auto flood_logged = static_cast<unsigned long>(
        std::count_if(logged.begin(), logged.end(), [](unsigned n) { return n < kFlood; }));
    EXPECT_EQ(logged.size() - flood_logged, kAfter) << "every frame after the drops";
    std::printf("%u sent while stopped, %lu logged, \"%s\"\n", kFlood, flood_logged,
                lines[0].c_str());
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(dropped, kFlood - flood_logged) << lines[0] << ": the frames sent and not in the log";
}

// ---- Error-frame storms

class ErrorStorm : public Losses {
protected:
    ErrorStorm()
    {
        vcan_only_ = "writes the controller's error frames itself: a controller would send "
                     "them on its bus as data frames";
    }
};

// 20,000 alternating bus-off and restarted frames in about 2 s: at most one line a second of
// each kind (and the last one, held, when its second is up), the claim after the restarts at
// most once per 100 ms, and one after the last restart.
TEST_F(ErrorStorm, GivesALineASecondOfEachKindAndAClaimPer100ms)
{
    RawWriter errors(interface_);
    start_node();
    wait_running();
    const std::string err_before = node.err();
    const std::size_t from = bus->size();
    constexpr int kFrames = 20000;
    const Micros start_us = now_us();
    Micros last_restart_us = 0;
    for (int n = 0; n < kFrames; n++) {
        if (n % 100 == 0)
            std::this_thread::sleep_until(std::chrono::system_clock::time_point(
                std::chrono::microseconds(start_us + n * Micros{100})));
        if (n % 2) {
            last_restart_us = now_us();
            errors.write_error(CAN_ERR_RESTARTED);
        } else {
            errors.write_error(CAN_ERR_BUSOFF);
        }
    }
    const Micros storm_us = now_us() - start_us;
    pause_ms(2500); // the held line and claim are due within a second of the storm
    ASSERT_TRUE(node.running()) << node.err();
    const std::string err = node.err().substr(err_before.size());
    std::printf("storm of %d error frames in %lld ms\n", kFrames,
                static_cast<long long>(storm_us / 1000));

    const auto off = lines_starting(err, "lightnode: CAN bus-off");
    const auto restarted = lines_starting(err, "lightnode: CAN controller restarted");
    const auto all = lines_starting(err, "lightnode: ");
    const auto drops = std::count_if(all.begin(), all.end(), [](const std::string &l) {
        return l.find(" dropped by the kernel") != std::string::npos;
    });
    EXPECT_EQ(off.size() + restarted.size() + static_cast<std::size_t>(drops), all.size()) << err;
    // Lines of a kind a second apart: in a storm of S seconds at most S + 1 of them, and the
    // held one after it.
    const auto most = static_cast<std::size_t>(storm_us / 1000000 + 2);
    EXPECT_GE(off.size(), 1u);
    EXPECT_LE(off.size(), most) << err;
    EXPECT_GE(restarted.size(), 2u) << "the first, and the held ones when their second is up";
    EXPECT_LE(restarted.size(), most) << err;
    std::uint64_t restarts_said = 0;
    for (const std::string &line : restarted)
        restarts_said += stands_for(line);
    EXPECT_LE(restarts_said, static_cast<std::uint64_t>(kFrames / 2));
    if (drops == 0) {
        EXPECT_EQ(restarts_said, static_cast<std::uint64_t>(kFrames / 2))
            << "the last kind is said in full";
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().rfind("lightnode: CAN controller restarted", 0), 0u)
        << "the last line says what came last";

    const auto claims = node_frames(from, is_node_claim);
    std::printf("%zu bus-off lines, %zu restarted lines, %zu claims\n", off.size(),
                restarted.size(), claims.size());
    ASSERT_GE(claims.size(), 2u);
    EXPECT_LE(claims.size(), static_cast<std::size_t>(storm_us / 100000 + 2));
    // Each claim is decided more than 100 ms after the reading that decided the one before; on
    // the bus a claim can follow sooner by as long as the earlier write waited after its
    // reading: up to 25 ms seen in a VM that shared two host CPUs with another VM and a build.
    // A claim per error frame, or per restart, would still come far closer than this.
    for (std::size_t n = 1; n < claims.size(); n++)
        EXPECT_GE(claims[n].time_us - claims[n - 1].time_us, 60_ms)
            << "claims " << n - 1 << " and " << n << " (40 ms for the write after the reading)";
    EXPECT_GE(claims.back().time_us, last_restart_us) << "a claim after the last restart";
    for (const BusFrame &f : claims)
        EXPECT_EQ(source_of(f), kStartAddress);
    ASSERT_EQ(stop_node(SIGTERM), 0);
}

// A controller that really flaps (restart-ms 100): bus-off, restarted 100 ms later, bus-off
// again soon after. Every restart is followed by our claim, before the next restart.
TEST_F(ErrorStorm, AFlappingControllerGetsAClaimPerRestart)
{
    RawWriter errors(interface_);
    start_node();
    wait_running();
    const std::size_t from = bus->size();
    constexpr int kRestarts = 10;
    std::vector<Micros> restart_us;
    for (int n = 0; n < kRestarts; n++) {
        errors.write_error(CAN_ERR_BUSOFF);
        pause_ms(100);
        restart_us.push_back(now_us());
        errors.write_error(CAN_ERR_RESTARTED);
        pause_ms(20);
    }
    restart_us.push_back(now_us() + kGenerousUs);
    pause_ms(300); // time for a claim too many
    expect_frames(from, is_node_claim, kRestarts, "claims, one per restart");
    const auto claims = node_frames(from, is_node_claim);
    ASSERT_EQ(claims.size(), static_cast<std::size_t>(kRestarts)) << describe(claims);
    for (int n = 0; n < kRestarts; n++) {
        EXPECT_GE(claims[n].time_us, restart_us[n]) << "claim " << n;
        EXPECT_LT(claims[n].time_us, restart_us[n + 1]) << "claim " << n;
    }
    ASSERT_EQ(stop_node(SIGTERM), 0);
}

// ---- A LED whose duty file stops taking writes

// LED2's directory on a tmpfs of its own, four pages: one for each attribute file. Emptying
// the duty file and filling its page with another file leaves no room for the node's next
// write (ENOSPC); removing that file gives the room back.
class LedWrites : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        const std::string dir = std::filesystem::path(led_channels()[1].duty_cycle).parent_path();
        ASSERT_EQ(shell_status("mount -t tmpfs -o size=16k lightnode-led2 '" + dir + "'"), 0);
        mounted_ = dir;
        const ChannelFiles &c = led_channels()[1];
        for (const std::string *path : {&c.enable, &c.period, &c.polarity, &c.duty_cycle})
            write_file(*path, "0");
        ASSERT_FALSE(room_for_a_page()) << "the four files fill it";
    }
    void TearDown() override
    {
        NodeTest::TearDown();
        if (!mounted_.empty())
            shell_status("umount -l '" + mounted_ + "'");
    }
    // Whether the tmpfs takes one more page (a probe file, removed again).
    bool room_for_a_page() const
    {
        const std::string probe = mounted_ + "/probe";
        const int status = shell_status("printf x > '" + probe + "' 2>/dev/null");
        std::filesystem::remove(probe);
        return status == 0;
    }
    std::string mounted_;
};

TEST_F(LedWrites, AFailedWriteIsSaidOnceAndSoIsTheFirstThatGoesThroughAgain)
{
    const std::string duty = led_channels()[1].duty_cycle;
    const std::string filler = mounted_ + "/filler";
    start_node();
    wait_running();
    send(ccvs_frame(1, 0)); // lights on: every LED on
    settle();
    ASSERT_EQ(led_on(2), true);

    // The duty file's page goes to another file.
    write_file(duty, "");
    write_file(filler, "x");
    ASSERT_FALSE(room_for_a_page());
    const std::string err_before = node.err();
    send(ccvs_frame(0, 0)); // lights off: the node writes the off duty
    const std::string not_driven =
        "lightnode: LED2 not driven: " + duty + ": No space left on device\n";
    ASSERT_TRUE(node.wait_stderr_contains(not_driven, kLongWait)) << node.err();
    for (int n = 0; n < 3; n++) { // passes that write again and fail again
        send(ccvs_frame(n % 2, 0));
        settle();
    }
    send(ccvs_frame(0, 0));
    settle();
    EXPECT_EQ(node.err(), err_before + not_driven) << "one line for the episode";
    EXPECT_EQ(led_on(1), false) << "the other LEDs are driven";
    EXPECT_EQ(leading_text(read_file(duty)), "");

    std::filesystem::remove(filler);
    ASSERT_TRUE(node.wait_stderr_contains("lightnode: LED2 driven again\n", kLongWait))
        << node.err();
    EXPECT_EQ(led_on(2), false) << "the off duty, written on the next pass";
    settle();
    EXPECT_EQ(node.err(), err_before + not_driven + "lightnode: LED2 driven again\n");
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

} // namespace
} // namespace faults
