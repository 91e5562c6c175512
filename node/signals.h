// SIGINT and SIGTERM ask the node to stop; SIGALRM is the one-shot claim timer.
#pragma once

#include <csignal>

// The handler: sets stop_requested (SIGINT, SIGTERM) or claim_timer_expired (SIGALRM) and
// nothing else. Other signal numbers are ignored.
void on_signal(int signal, siginfo_t *info, void *context);

// Installs on_signal for `signal` with SA_SIGINFO alone (no SA_RESTART, so a wait returns
// with EINTR) and an empty mask. Ends the process (status 1) when sigaction fails.
void install_signal_handler(int signal);
