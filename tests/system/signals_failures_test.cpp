// How the node ends and how it copes with its interface: signals, the usage line, an
// interface that appears late, one that goes away.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "frame_log.h"
#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

class StopSignal : public NodeTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsWithStatus0AndEveryEntryInTheLog)
{
    start_node();
    wait_running();
    send(ccvs_frame(1, 0));
    for (unsigned i = 0; i < 40; ++i) {
        send(make_frame(CAN_EFF_FLAG | (0x18FF1000U + i), {static_cast<std::uint8_t>(i), 0x55}, 8,
                        0xAA));
    }
    sync();
    const Micros stopping = now_us();
    EXPECT_EQ(stop_node(GetParam()), 0);
    EXPECT_LT(now_us() - stopping, 2 * kGenerousUs) << "a signal ends the wait at once";
    expect_frame_log(sent_frames(), now_us());
    EXPECT_EQ(node.err(), "");
    // Nothing is undone at the stop: the outputs keep their last duty.
    EXPECT_EQ(duty_texts(), (std::array<std::string, 4>{"100", "100", "100", "100"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST(Usage, WithoutAnInterfaceNameItPrintsUsageAndEndsWithStatus1)
{
    write_file(kFrameLog, "kept\n");
    NodeProcess node;
    node.start({});
    const auto status = node.wait_exit(kLongWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_EQ(node.out(), "Usage " + lightnode_path() + " [can_interface]\n");
    EXPECT_EQ(node.err(), "");
    EXPECT_EQ(read_file(kFrameLog), "kept\n") << "the log is not opened";
    std::filesystem::remove(kFrameLog);
}

// Tests that create and remove CAN interfaces of their own, leaving vcan0 alone.
class InterfaceChanges : public NodeTest {
protected:
    void SetUp() override
    {
        remove_interfaces();
        NodeTest::SetUp();
    }
    void TearDown() override
    {
        NodeTest::TearDown();
        remove_interfaces();
    }
    static void remove_interfaces()
    {
        for (const char *name : {"vcan1", "vcansys99"}) {
            if (std::filesystem::exists(std::string("/sys/class/net/") + name)) {
                shell(std::string("ip link del dev ") + name);
            }
        }
    }
    // Creates the interface already up: a node that binds while it is down would fail its read.
    void add_interface(const std::string &name)
    {
        shell("ip link add dev " + name + " up type vcan");
        bus = std::make_unique<Bus>(name);
    }
};

TEST_F(InterfaceChanges, MissingInterfaceIsRetriedAfter3SecondsAndJoinedWhenItAppears)
{
    write_file(kFrameLog, "an old entry\n");
    started_us = now_us();
    node.start({"vcan1"});
    // The log is emptied before the first bind, so once it is empty the node is at its first
    // attempt; give that attempt time to fail.
    bool emptied = false;
    for (int i = 0; i < 800 && !emptied; ++i) {
        emptied = read_file(kFrameLog).empty();
        if (!emptied)
            pause_ms(10);
    }
    ASSERT_TRUE(emptied) << "the log was not emptied while the interface is missing";
    pause_ms(1000);
    ASSERT_FALSE(node.wait_exit(std::chrono::milliseconds(0)).has_value()) << "the node waits";

    add_interface("vcan1");
    const Micros appeared = now_us();
    const std::size_t claim = expect_frame(0, is_node_claim, "first claim once vcan1 is there");
    const BusFrame first = bus->at(claim);
    EXPECT_EQ(first.frame.can_id, CAN_EFF_FLAG | 0x18EEFF7FU);
    EXPECT_GE(first.time_us - started_us, 3'000'000)
        << "the second attempt comes 3 s after the first";
    EXPECT_LT(first.time_us - appeared, 3'000'000 + 2 * kGenerousUs)
        << "and joins within a few seconds";
    first_claim = claim;
    const std::size_t lighting = wait_running();
    EXPECT_EQ(bus->at(lighting).frame.can_id, CAN_EFF_FLAG | 0x1CFE407FU);

    const std::string out = node.out();
    const std::size_t failed = out.find("Failed to create socket\n");
    const std::size_t created = out.find("Socket created\n");
    ASSERT_NE(failed, std::string::npos) << out;
    ASSERT_NE(created, std::string::npos) << out;
    EXPECT_EQ(failed, 0U) << out;
    EXPECT_LT(failed, created);
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

TEST_F(InterfaceChanges, LongInterfaceNameIsCutToNineCharacters)
{
    add_interface("vcansys99");
    start_node({"vcansys99extra"});
    EXPECT_EQ(bus->at(first_claim).frame.can_id, CAN_EFF_FLAG | 0x18EEFF7FU);
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

struct LostInterface {
    const char *name;
    const char *command;
    std::vector<int> errors; // what the read may report: a deleted interface goes down first
};

void PrintTo(const LostInterface &c, std::ostream *os)
{
    *os << c.name;
}

class InterfaceLost : public InterfaceChanges,
                      public ::testing::WithParamInterface<LostInterface> {};

TEST_P(InterfaceLost, FailedReadReportsCanReadAndEndsWithStatus1)
{
    add_interface("vcan1");
    start_node({"vcan1"});
    wait_running();
    for (std::uint8_t i = 0; i < 3; ++i)
        send(make_frame(0x100U + i, {i, i, i}, 3));
    sync();
    const std::vector<BusFrame> sent = sent_frames();
    shell(GetParam().command);
    const auto status = node.wait_exit(kLongWait);
    ASSERT_TRUE(status.has_value()) << "the node did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    std::vector<std::string> reports;
    for (int error : GetParam().errors)
        reports.push_back(std::string("CAN read: ") + std::strerror(error) + "\n");
    EXPECT_NE(std::find(reports.begin(), reports.end(), node.err()), reports.end()) << node.err();
    expect_frame_log(sent, now_us());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, InterfaceLost,
    ::testing::Values(LostInterface{"Deleted", "ip link del dev vcan1", {ENETDOWN, ENODEV}},
                      LostInterface{"SetDown", "ip link set dev vcan1 down", {ENETDOWN}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace systest
