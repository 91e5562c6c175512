#include "bench/bench_stop.h"

#include <csignal>

namespace {

volatile sig_atomic_t stop_signalled = 0;

void on_stop_signal(int)
{
    stop_signalled = 1;
}

} // namespace

void bench_catch_stop(int signal)
{
    struct sigaction on_stop {};
    on_stop.sa_handler = on_stop_signal;
    sigaction(signal, &on_stop, nullptr);
}

bool bench_stop_signalled()
{
    return stop_signalled != 0;
}
