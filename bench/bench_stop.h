// A stop asked by a signal (SIGINT or SIGTERM from bench/vm-bench): the tools that run until
// stopped finish, print their figures and exit.
//
// - bench_catch_stop(SIG) sets the handler without SA_RESTART, so that a blocked call returns
//   at once with EINTR.
// - bench_stop_signalled() is then true for good.
#pragma once

void bench_catch_stop(int signal);
bool bench_stop_signalled();
