/*
 * Signals only set flags here; keeping them blocked except during a wait closes the gap in which
 * one could land after a flag check but before the sleep.
 */
#include "node/signals.h"

#include "node/console.h"

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t claim_timer_expired = 0;

void on_signal(int signal, siginfo_t *, void *)
{
    switch (signal) {
    case SIGALRM:
        claim_timer_expired = 1;
        break;
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
        stop_requested = 1;
        break;
    default:
        break;
    }
}

void install_signal_handler(int signal)
{
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    // SA_RESTART is left out, so a signal can end a blocking wait with EINTR instead of having it
    // resumed.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) < 0)
        console_fail(1, "sigaction for signal %i", signal);
}

void ignore_signal(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) < 0)
        console_fail(1, "sigaction for signal %i", signal);
}

sigset_t block_signals_for_wait(const int *signals, std::size_t count, sigset_t *before)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (std::size_t n = 0; n < count; n++)
        sigaddset(&blocked, signals[n]);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &blocked, &old);
    if (before != nullptr)
        *before = old;
    // The returned mask is for the wait itself: it lets these signals in even if they were blocked
    // before the call, while *before keeps the unchanged earlier mask.
    for (std::size_t n = 0; n < count; n++)
        sigdelset(&old, signals[n]);
    return old;
}
