// lightnode: a J1939 node that shows a vehicle's lamps on four PWM LEDs.
//
//   lightnode IFACE
//
// Claims a source address, turns CCVS and OEL messages into lamp states, drives the LEDs,
// broadcasts Lighting Data and logs every received frame, until SIGINT or SIGTERM.

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <err.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include "j1939/can_socket.h"
#include "lights/light_clock.h"
#include "node/frame_log.h"
#include "node/node_globals.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "node/signals.h"
#include "node/transmit.h"
#include "pwm/pwm_channel.h"

namespace {

constexpr unsigned BIND_RETRY_S = 3;
constexpr int CLAIM_PERIOD_MS = 250;
constexpr int IFACE_NAME_SIZE = 10; // at most 9 characters of the name are used

void start_leds()
{
    pwm_open_all();
    for (int channel = 1; channel <= PWM_CHANNELS; channel++) {
        pwm_set_period(channel, PWM_PERIOD_NS_TEXT, sizeof PWM_PERIOD_NS_TEXT);
        pwm_set_duty(channel, PWM_DUTY_OFF_NS);
        pwm_set_enable(channel, 1);
    }
}

void arm_claim_timer()
{
    claim_timer_expired = 0;
    itimerval once{};
    once.it_value.tv_usec = suseconds_t{CLAIM_PERIOD_MS} * 1000;
    while (setitimer(ITIMER_REAL, &once, nullptr) < 0) {
        if (errno != EINTR)
            err(1, "setitimer %i msec", CLAIM_PERIOD_MS);
    }
}

timespec timeout_until(std::int64_t due_us, std::int64_t now_us)
{
    const std::int64_t wait_us = due_us > now_us ? due_us - now_us : 0;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(wait_us / 1000000);
    ts.tv_nsec = static_cast<long>(wait_us % 1000000) * 1000;
    return ts;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::printf("Usage %s [can_interface]\n", argv[0]);
        return 1;
    }

    const FrameLog log = frame_log_open(FRAME_LOG_PATH);

    char iface[IFACE_NAME_SIZE];
    std::snprintf(iface, sizeof iface, "%s", argv[1]);

    const int sock = can_open();
    while (can_bind(sock, iface) != 0) {
        std::puts("Failed to create socket");
        std::fflush(stdout);
        sleep(BIND_RETRY_S);
    }
    std::puts("Socket created");
    std::fflush(stdout);

    node_setup(sock, log);
    start_leds();

    install_signal_handler(SIGTERM);
    install_signal_handler(SIGINT);
    install_signal_handler(SIGALRM);

    if (!send_claim_frame())
        err(1, "could not sent initial request");
    arm_claim_timer();
    broadcast_timer = monotonic_us();

    // The three signals are blocked from the look at stop_requested until pselect lets them in
    // for the wait, so one that comes in between still cuts the wait short. The rest of the
    // pass runs with them unblocked: a stop asked for then is seen at the top of the next pass.
    sigset_t loop_signals;
    sigemptyset(&loop_signals);
    sigaddset(&loop_signals, SIGTERM);
    sigaddset(&loop_signals, SIGINT);
    sigaddset(&loop_signals, SIGALRM);
    const int nfds = sock + 1;
    bool first_pass = true; // shows the LEDs and the status line at once, not at the first due time

    for (;;) {
        sigset_t wait_mask;
        sigprocmask(SIG_BLOCK, &loop_signals, &wait_mask);
        if (stop_requested)
            break;

        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        const std::int64_t now = monotonic_us();
        const std::int64_t wake = first_pass ? now : node_next_wake_us(now);
        first_pass = false;
        const timespec timeout = timeout_until(wake, now);
        const int ready = pselect(nfds, &readable, nullptr, nullptr, &timeout, &wait_mask);
        if (ready < 0 && errno != EINTR)
            err(1, "pselect");
        sigprocmask(SIG_SETMASK, &wait_mask, nullptr);

        if (ready > 0) {
            can_frame frame{};
            if (read(sock, &frame, sizeof frame) < 0) {
                std::perror("CAN read");
                return 1;
            }
            dispatch_frame(frame, std::time(nullptr));
        }

        node_periodic_outputs(monotonic_us());
    }

    frame_log_close(frame_log);
    close(sock);
    return 0;
}
