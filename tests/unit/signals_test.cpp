/*
 * Exercises the node's signal functions by calling the handler directly, by sending real signals
 * to a thread blocked in read(), and in a child process where failure must end the process. The
 * handler reports through two globals, stop_requested and claim_timer_expired, which keep their
 * value until a test clears them. Signal dispositions belong to the whole process, so a test that
 * changes one saves it with sigaction first and puts it back last.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "node/signals.h"

namespace {

TEST(OnSignal, SetsOnlyItsOwnFlag)
{
    const struct {
        int signal;
        int stop, timer;
    } cases[] = {{SIGINT, 1, 0},  {SIGTERM, 1, 0}, {SIGHUP, 1, 0}, {SIGALRM, 0, 1},
                 {SIGUSR1, 0, 0}, {SIGPIPE, 0, 0}, {0, 0, 0}};
    for (const auto &c : cases) {
        stop_requested = 0;
        claim_timer_expired = 0;
        on_signal(c.signal, nullptr, nullptr);
        EXPECT_EQ(stop_requested, c.stop) << "signal " << c.signal;
        EXPECT_EQ(claim_timer_expired, c.timer) << "signal " << c.signal;
        on_signal(c.signal, nullptr, nullptr);
        EXPECT_EQ(stop_requested, c.stop) << "a second signal changes nothing";
    }
}

// Blocks in read() on a pipe nobody writes while a helper thread sends `signal` to it, again
// and again until the read returns. A handler installed with SA_RESTART would restart the read
// for good; the helper then ends it with a byte. Returns the read's result and errno.
std::pair<ssize_t, int> read_interrupted_by(int signal)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::atomic<bool> returned{false};
    const pthread_t reader = pthread_self();
    std::thread sender([&] {
        // One signal is not enough: if it lands before the reader has entered read(), the handler
        // runs and interrupts nothing. 500 tries at 10 ms leave about five seconds before the byte
        // is written.
        for (int tries = 0; !returned; tries++) {
            if (tries == 500) {
                const char byte = 'x';
                EXPECT_EQ(write(fds[1], &byte, 1), 1);
            }
            pthread_kill(reader, signal);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    char byte;
    const ssize_t n = read(fds[0], &byte, 1);
    // Saved at once, because join() and close() may change errno.
    const int error = errno;
    returned = true;
    sender.join();
    close(fds[0]);
    close(fds[1]);
    return {n, error};
}

TEST(InstallSignalHandler, InterruptsWaitsAndStaysInstalled)
{
    const struct {
        int signal;
        int stop, timer;
    } cases[] = {{SIGALRM, 0, 1}, {SIGTERM, 1, 0}, {SIGHUP, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.signal));
        struct sigaction before {};
        sigaction(c.signal, nullptr, &before);
        install_signal_handler(c.signal);

        for (int round = 0; round < 2; round++) { // still installed after the first one
            stop_requested = 0;
            claim_timer_expired = 0;
            const auto [n, error] = read_interrupted_by(c.signal);
            EXPECT_EQ(n, -1) << "the wait is cut short, not restarted";
            EXPECT_EQ(error, EINTR);
            EXPECT_EQ(stop_requested, c.stop);
            EXPECT_EQ(claim_timer_expired, c.timer);
        }
        struct sigaction now {};
        sigaction(c.signal, nullptr, &now);
        // A handler installed for one shot would have been reset to the default after the first
        // signal.
        EXPECT_EQ(now.sa_sigaction, &on_signal);
        sigaction(c.signal, &before, nullptr);
    }
}

TEST(IgnoreSignal, AClosedPipeIsAnErrorNotDeath)
{
    struct sigaction before {};
    sigaction(SIGPIPE, nullptr, &before);
    ignore_signal(SIGPIPE);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no read end left, a write raises SIGPIPE, whose default action ends the process. Once
    // ignored, write() fails with EPIPE instead.
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    sigaction(SIGPIPE, &before, nullptr);
}

TEST(InstallSignalHandlerDeathTest, FailureEndsTheProcess)
{
    // SIGKILL cannot be caught, so sigaction fails with EINVAL. EXPECT_EXIT runs the call in a
    // child process and matches its exit code and stderr.
    EXPECT_EXIT(install_signal_handler(SIGKILL), testing::ExitedWithCode(1),
                "sigaction for signal 9: Invalid argument");
}

} // namespace
