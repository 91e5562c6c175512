#include "node_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "frame_log.h"
#include "leds.h"

namespace systest {

namespace {

std::string interface_from(const char *variable)
{
    const char *given = std::getenv(variable);
    return given != nullptr && *given != '\0' ? given : "vcan0";
}

} // namespace

std::string node_interface()
{
    return interface_from("LIGHTNODE_TEST_NODE_IFACE");
}

std::string peer_interface()
{
    return interface_from("LIGHTNODE_TEST_PEER_IFACE");
}

bool on_controllers()
{
    return node_interface() != peer_interface();
}

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        pause_ms(2);
    }
    return true;
}

int shell_status(const std::string &command)
{
    const int status = std::system(command.c_str());
    if (status < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void shell(const std::string &command)
{
    const int status = shell_status(command);
    if (status != 0)
        throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
}

namespace {

// Tests that cannot run on the emulated controllers, and why; their vcan run stays.
struct VcanOnly {
    const char *test; // suite.name
    const char *why;
};
constexpr VcanOnly kVcanOnly[] = {
    {"FrameLog.ExactEntriesForEveryKindOfFrame", kRemoteFramesWithALength},
    {"Citizen.ErrorFramesGiveOneLinePerStateAndAClaimPerRestartAndNothingElse",
     "writes the controller's error frames itself: only vcan hands written error frames to the "
     "node, a controller sends them on its bus as data frames"},
};

} // namespace

void NodeTest::SetUp()
{
    if (on_controllers()) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (const VcanOnly &only : kVcanOnly) {
            if (name == only.test)
                GTEST_SKIP() << only.why;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(kFrameLog, ignored);
    reset_pwm_files();
    bus = std::make_unique<Bus>(interface_);
}

void NodeTest::TearDown()
{
    node.stop();
    if (HasFailure()) {
        std::string out = node.out();
        for (char &c : out) {
            if (c == '\r')
                c = '\n';
        }
        if (out.size() > 3000)
            out = "..." + out.substr(out.size() - 3000);
        std::cout << "--- node stdout (\\r shown as new lines, last part) ---\n"
                  << out << "\n--- node stderr ---\n"
                  << node.err() << "--- bus (last 60 frames) ---\n";
        const auto frames = bus->frames();
        const std::size_t from = frames.size() > 60 ? frames.size() - 60 : 0;
        std::cout << describe(std::vector<BusFrame>(
            frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end()));
    }
    bus.reset();
}

void NodeTest::start_node(const std::vector<std::string> &args)
{
    const std::size_t from = bus->size();
    started_us = now_us();
    node.start(args);
    const auto claim = bus->wait_for(from, is_node_claim, kLongWait);
    if (!claim)
        throw std::runtime_error("the node sent no Address Claimed message after start");
    first_claim = *claim;
}

std::size_t NodeTest::wait_running()
{
    return expect_frame(first_claim, is_lighting_data, "first Lighting Data frame");
}

std::size_t NodeTest::sync()
{
    const std::size_t from = bus->size();
    send(request_frame(kGlobal));
    return expect_frame(from, is_node_claim, "claim in answer to a Request to all nodes");
}

void NodeTest::settle()
{
    sync();
    sync(); // read in a later pass: the pass that answered the first one is over
    pause_ms(20);
}

std::size_t NodeTest::expect_frame(std::size_t from,
                                   const std::function<bool(const BusFrame &)> &match,
                                   const std::string &what, std::chrono::milliseconds timeout)
{
    const auto found = bus->wait_for(
        from, [&](const BusFrame &f) { return !f.own && match(f); }, timeout);
    if (!found)
        throw std::runtime_error("the node did not send the " + what);
    return *found;
}

std::size_t NodeTest::expect_frames(std::size_t from,
                                    const std::function<bool(const BusFrame &)> &match,
                                    std::size_t count, const std::string &what,
                                    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = from;
    for (std::size_t seen = 0; seen < count; ++seen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto found = bus->wait_for(
            next, [&](const BusFrame &f) { return !f.own && match(f); },
            std::max(left, std::chrono::milliseconds{0}));
        if (!found) {
            throw std::runtime_error("the node sent " + std::to_string(seen) + " of the " +
                                     std::to_string(count) + " " + what);
        }
        next = *found + 1;
    }
    return next - 1;
}

std::vector<BusFrame>
NodeTest::node_frames(std::size_t from, const std::function<bool(const BusFrame &)> &match) const
{
    std::vector<BusFrame> selected;
    for (const BusFrame &f : bus->frames(from)) {
        if (!f.own && match(f))
            selected.push_back(f);
    }
    return selected;
}

int NodeTest::stop_node(int signal_number)
{
    node.signal(signal_number);
    const auto status = node.wait_exit(kLongWait);
    if (!status)
        throw std::runtime_error("the node did not end after " +
                                 std::string(strsignal(signal_number)));
    if (!WIFEXITED(*status))
        throw std::runtime_error("the node ended abnormally: " + describe_status(*status));
    return WEXITSTATUS(*status);
}

std::vector<BusFrame> NodeTest::sent_frames() const
{
    std::vector<BusFrame> sent;
    for (const BusFrame &f : bus->frames()) {
        if (f.own)
            sent.push_back(f);
    }
    return sent;
}

constexpr Micros kCoarseClockLagUs = 100'000;

void expect_frame_log(const std::vector<BusFrame> &sent, Micros latest_us)
{
    std::string rest;
    const std::vector<LogEntry> entries = parse_frame_log(read_file(kFrameLog), &rest);
    EXPECT_EQ(rest, "") << "the log ends with a whole entry";
    ASSERT_EQ(entries.size(), sent.size())
        << "one entry per received frame, none for the node's own";
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i) + " for " + describe(sent[i]));
        EXPECT_EQ(entries[i].frame_line, expected_frame_line(sent[i].frame));
        EXPECT_EQ(entries[i].time_line.size(), 24U) << entries[i].time_line;
        // time() reads the kernel's coarse clock, which may still show the second before a
        // frame's precise time stamp for up to a tick.
        EXPECT_TRUE(
            time_line_between(entries[i].time_line, sent[i].time_us - kCoarseClockLagUs, latest_us))
            << entries[i].time_line;
    }
}

} // namespace systest
