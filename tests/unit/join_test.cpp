#include <algorithm>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "node/join.h"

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
        {JOIN_SOCKET, ENODEV, false},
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

// The retry line of every failed try, and the reason once. An interface that does not exist
// fails every try alike, whether this kernel has CAN (the bind fails) or not (the socket).
TEST(JoinBus, EveryTryPrintsTheRetryLineAndTheReasonOnce)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(join_bus("lightnode-none", 0, 4), -1);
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
}

} // namespace
