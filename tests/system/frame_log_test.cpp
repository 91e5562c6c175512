// The frame log /tmp/program_c.txt as the real node writes it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "frame_log.h"
#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

class FrameLog : public NodeTest {
protected:
    // Stops the node and checks that the log holds exactly the frames this test sent.
    void expect_log_of(const std::vector<BusFrame> &sent)
    {
        ASSERT_EQ(stop_node(SIGTERM), 0);
        expect_frame_log(sent, now_us());
    }
};

TEST_F(FrameLog, ExactEntriesForEveryKindOfFrame)
{
    start_node();
    wait_running();
    send(
        make_frame(CAN_EFF_FLAG | 0x18FEF121U, {1, 2, 3, 4, 5, 6, 7, 8})); // the documented example
    send(make_frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x11, 0x22, 0x33})); // standard
    send(make_frame(0x7FF, {0xA1, 0xB2, 0xC3, 0xD4}, 4, 0x5A));                // standard, short
    send(make_frame(CAN_RTR_FLAG | 0x456, {}, 2, 0x77));                       // standard remote
    send(make_frame(CAN_EFF_FLAG | CAN_RTR_FLAG | 0x18FEF2AAU, {}, 0, 0x00));  // extended remote
    send(make_frame(CAN_EFF_FLAG | 0x18FF0011U, {0xAA, 0xBB}, 2, 0xC3));       // extended, short
    send(make_frame(CAN_EFF_FLAG | 0x00000000U, {}, 0));                       // extended, empty
    send(make_frame(CAN_EFF_FLAG | 0x1FFFFFFFU, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    send(claim_frame(200, kNodeName + 1)); // handled by the claim logic, logged all the same
    send(ccvs_frame(1, 0));
    send(oel_frame(1));
    sync();
    expect_frames(0, is_lighting_data, 2, "Lighting Data: the node on the bus meanwhile");
    expect_log_of(sent_frames());
}

TEST_F(FrameLog, EveryReceivedFrameInOrderAndNoneOfTheNodesOwn)
{
    start_node();
    for (unsigned i = 0; i < 150; ++i) {
        const auto b = static_cast<std::uint8_t>(i);
        switch (i % 3) {
        case 0:
            send(make_frame(CAN_EFF_FLAG | (0x18FF0000U + i), {b, 1, 2, 3, 4, 5, 6, b}));
            break;
        case 1:
            send(make_frame(i & 0x7FF, {b, b}, 2, b));
            break;
        default:
            send(make_frame(CAN_EFF_FLAG | (0x0CFE6C00U | (i & 0xFF)), {b, b, b, b, b, b, b, b}));
            break;
        }
        if (i % 10 == 0)
            pause_ms(20);
    }
    sync();
    expect_frames(0, is_lighting_data, 2, "Lighting Data: the node on the bus meanwhile");
    expect_log_of(sent_frames());
}

TEST_F(FrameLog, StartUpEmptiesAnOldLog)
{
    std::string old;
    for (int i = 0; i < 100; ++i)
        old += "an entry of an earlier run\n";
    write_file(kFrameLog, old);
    start_node();
    wait_running();
    EXPECT_EQ(read_file(kFrameLog), "") << "emptied at start-up; no entry yet";
    send(make_frame(CAN_EFF_FLAG | 0x18FEF121U, {1, 2, 3, 4, 5, 6, 7, 8}));
    sync();
    expect_log_of(sent_frames());
}

struct RefusedLog {
    const char *name;
    void (*prepare)();
};

void PrintTo(const RefusedLog &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kLinkTarget = "/tmp/frame-log-link-target";
const std::string kTargetContent = "the link target must stay as it is\n";

class FrameLogRefused : public FrameLog, public ::testing::WithParamInterface<RefusedLog> {
protected:
    void TearDown() override
    {
        FrameLog::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(kFrameLog, ignored);
        std::filesystem::remove(kLinkTarget, ignored);
    }
};

TEST_P(FrameLogRefused, NodeRunsOnWithoutTheLogAndLeavesThePathAlone)
{
    std::error_code ignored;
    std::filesystem::remove(kLinkTarget, ignored);
    GetParam().prepare();
    struct stat before {};
    ASSERT_EQ(lstat(kFrameLog.c_str(), &before), 0);
    const bool target_existed = std::filesystem::exists(kLinkTarget);

    start_node();
    wait_running();
    send(make_frame(CAN_EFF_FLAG | 0x18FEF121U, {1, 2, 3, 4, 5, 6, 7, 8}));
    send(ccvs_frame(1, 0));
    const std::size_t answer = sync();
    expect_frame(answer, is_lighting_data, "Lighting Data after the Request");
    EXPECT_TRUE(wait_until([] { return duty_texts()[0] == "100"; }))
        << "the lamps work without the log: LED1 at " << duty_texts()[0];
    ASSERT_EQ(stop_node(SIGTERM), 0);

    const std::string prefix = "lightnode: frame log /tmp/program_c.txt: ";
    const std::string suffix = "; running without it\n";
    const std::string err = node.err();
    ASSERT_GE(err.size(), prefix.size() + suffix.size()) << err;
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    EXPECT_EQ(err.substr(err.size() - suffix.size()), suffix) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    EXPECT_GT(err.size(), prefix.size() + suffix.size()) << "with a reason: " << err;

    struct stat after {};
    ASSERT_EQ(lstat(kFrameLog.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "same kind of file";
    EXPECT_EQ(after.st_ino, before.st_ino) << "same file";
    if (S_ISLNK(after.st_mode)) {
        EXPECT_EQ(std::filesystem::read_symlink(kFrameLog).string(), kLinkTarget);
    }
    ASSERT_EQ(std::filesystem::exists(kLinkTarget), target_existed)
        << "no file made at the link's target";
    if (target_existed) {
        EXPECT_EQ(read_file(kLinkTarget), kTargetContent) << "the target is not touched";
    }
}

INSTANTIATE_TEST_SUITE_P(
    NotARegularFile, FrameLogRefused,
    ::testing::Values(RefusedLog{"SymbolicLinkToAFile",
                                 [] {
                                     write_file(kLinkTarget, kTargetContent);
                                     std::filesystem::create_symlink(kLinkTarget, kFrameLog);
                                 }},
                      RefusedLog{"DanglingSymbolicLink",
                                 [] { std::filesystem::create_symlink(kLinkTarget, kFrameLog); }},
                      RefusedLog{"Fifo",
                                 [] {
                                     if (mkfifo(kFrameLog.c_str(), 0644) != 0)
                                         throw std::runtime_error("mkfifo");
                                 }},
                      RefusedLog{"Directory",
                                 [] { std::filesystem::create_directory(kFrameLog); }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace systest
