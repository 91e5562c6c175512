// SIGINT, SIGTERM and SIGHUP ask the node to stop (a closed terminal is a request to stop);
// SIGALRM is the one-shot claim timer; SIGPIPE is ignored, so that a closed pipe on standard
// output is only a line that could not be written.
#pragma once

#include <csignal>
#include <cstddef>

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

// Blocks the `count` signals of `signals` (a wait lets them in atomically, with the mask this
// returns) and returns that mask: the one before, with `signals` let in even when the process
// was started with them blocked. `before`, when not null, gets the mask before, to put back.
sigset_t block_signals_for_wait(const int *signals, std::size_t count, sigset_t *before);
