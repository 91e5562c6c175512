// SIGINT, SIGTERM and SIGHUP ask the node to stop (a closed terminal is a request to stop);
// SIGALRM is the one-shot claim timer; SIGPIPE is ignored, so that a closed pipe on standard
// output is only a line that could not be written.
#pragma once

#include <csignal>

// The only state outside the Node record: set by on_signal alone, read by the loop's thread.
extern volatile std::sig_atomic_t stop_requested;      // 1 on SIGINT, SIGTERM or SIGHUP
extern volatile std::sig_atomic_t claim_timer_expired; // 1 once the claim timer has fired

// The handler: sets stop_requested (SIGINT, SIGTERM, SIGHUP) or claim_timer_expired (SIGALRM)
// and nothing else. Other signal numbers are ignored.
void on_signal(int signal, siginfo_t *info, void *context);

// Installs on_signal for `signal` with SA_SIGINFO alone (no SA_RESTART, so a wait returns
// with EINTR) and an empty mask. Ends the process (status 1) when sigaction fails.
void install_signal_handler(int signal);

// Sets `signal` to be ignored (SIG_IGN). Ends the process (status 1) when sigaction fails.
void ignore_signal(int signal);
