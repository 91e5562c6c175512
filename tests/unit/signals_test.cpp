#include <csignal>

#include <gtest/gtest.h>

#include "node/node_globals.h"
#include "node/signals.h"

namespace {

TEST(OnSignal, SetsOnlyItsOwnFlag)
{
    const struct {
        int signal;
        int stop, timer;
    } cases[] = {{SIGINT, 1, 0}, {SIGTERM, 1, 0}, {SIGALRM, 0, 1},
                 {SIGHUP, 0, 0}, {SIGUSR1, 0, 0}, {0, 0, 0}};
    for (const auto &c : cases) {
        node_globals_reset();
        on_signal(c.signal, nullptr, nullptr);
        EXPECT_EQ(stop_requested, c.stop) << "signal " << c.signal;
        EXPECT_EQ(claim_timer_expired, c.timer) << "signal " << c.signal;
        on_signal(c.signal, nullptr, nullptr);
        EXPECT_EQ(stop_requested, c.stop) << "a second signal changes nothing";
    }
}

TEST(InstallSignalHandler, InterruptsWaitsAndStaysInstalled)
{
    struct sigaction before {};
    sigaction(SIGALRM, nullptr, &before);

    node_globals_reset();
    install_signal_handler(SIGALRM);
    struct sigaction now {};
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_RESTART | SA_RESETHAND | SA_NODEFER), SA_SIGINFO);
    EXPECT_EQ(now.sa_sigaction, &on_signal);

    raise(SIGALRM);
    raise(SIGALRM);
    EXPECT_EQ(claim_timer_expired, 1);
    EXPECT_EQ(stop_requested, 0);

    sigaction(SIGALRM, &before, nullptr);
}

TEST(InstallSignalHandlerDeathTest, FailureEndsTheProcess)
{
    EXPECT_EXIT(install_signal_handler(SIGKILL), testing::ExitedWithCode(1),
                "sigaction for signal 9: Invalid argument");
}

} // namespace
