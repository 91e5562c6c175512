// lightnode: a J1939 node that shows a vehicle's lamps on four PWM LEDs.
//
//   lightnode IFACE
//
// Claims a source address, turns CCVS and OEL messages into lamp states, drives the LEDs,
// broadcasts Lighting Data and logs every received frame, until SIGINT or SIGTERM.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "j1939/can_socket.h"
#include "lights/light_clock.h"
#include "node/console.h"
#include "node/frame_log.h"
#include "node/node_globals.h"
#include "node/node_name.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "node/signals.h"
#include "node/transmit.h"
#include "pwm/pwm_channel.h"

namespace {

constexpr unsigned BIND_RETRY_S = 3;
constexpr int CLAIM_PERIOD_MS = 250;
// The kernel's interface names have at most 15 characters (IFNAMSIZ with its NUL). A longer
// one is refused: cutting it could name another interface that exists.
constexpr std::size_t IFACE_NAME_MAX = IFNAMSIZ - 1;

// A channel that cannot be driven is said once, at start-up; the node runs on without it.
void start_leds()
{
    pwm_open_all();
    for (int channel = 1; channel <= PWM_CHANNELS; channel++) {
        const PwmChannel ch = pwm_lookup(channel);
        if (ch.open_errno != 0)
            console_warn("LED%d not driven: %s: %s", channel, ch.open_failed_path,
                         std::strerror(ch.open_errno));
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
            console_fail(1, "setitimer %i msec", CLAIM_PERIOD_MS);
    }
}

constexpr char HELP_TEXT[] =
    "\n"
    "A J1939 node that shows a vehicle's lamps on four PWM LEDs. On the CAN interface it\n"
    "claims a source address (127 first) with its NAME, turns CCVS and OEL messages into lamp\n"
    "states, drives the LEDs through sysfs, broadcasts Lighting Data every 100 ms, answers\n"
    "Requests, and logs every received frame to /tmp/program_c.txt. It runs until SIGINT,\n"
    "SIGTERM or SIGHUP.\n"
    "\n"
    "  -h, --help   this text\n"
    "  --version    the version\n"
    "\n"
    "Environment: LIGHTNODE_NAME, the NAME as 16 hexadecimal digits (default 110409000C020040).\n"
    "See lightnode(8).\n";

enum JoinStage { JOIN_SOCKET, JOIN_BIND };

// The start-up step that failed last and why, so that each reason is reported once while the
// node keeps trying.
struct JoinFailure {
    JoinStage stage;
    int reason; // errno; 0 before any failure
};

void report_join_failure(JoinFailure &last, JoinStage stage, const char *iface)
{
    const int reason = errno;
    if (last.reason == reason && last.stage == stage)
        return;
    last = {stage, reason};
    if (stage == JOIN_SOCKET)
        console_warn("CAN socket: %s", std::strerror(reason));
    else
        console_warn("bind %s: %s", iface, std::strerror(reason));
}

// A socket bound to `iface`. While there is no socket each try creates one again: CAN support
// may be loaded later, as the interface may appear later.
int join_bus(const char *iface)
{
    JoinFailure last{JOIN_SOCKET, 0};
    int sock = -1;
    for (;;) {
        if (sock < 0)
            sock = can_open();
        if (sock < 0)
            report_join_failure(last, JOIN_SOCKET, iface);
        else if (can_bind(sock, iface) == 0)
            return sock;
        else
            report_join_failure(last, JOIN_BIND, iface);
        console_print(CONSOLE_OUT, "Failed to create socket\n");
        sleep(BIND_RETRY_S);
    }
}

// The wake-up of the next due time, as a timer of its own in the wait: it is set again only
// when the due time changes, not for every wait.
struct WakeTimer {
    int fd;
    std::int64_t armed_us; // the monotonic_us() reading it fires at; NOT_ARMED after it fired
};

constexpr std::int64_t NOT_ARMED = -1;

WakeTimer wake_timer_open()
{
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        console_fail(1, "timerfd");
    return {fd, NOT_ARMED};
}

void wake_timer_arm(WakeTimer &timer, std::int64_t due_us)
{
    if (due_us == timer.armed_us)
        return;
    // A time in the past fires at once; zero would disarm the timer instead.
    const std::int64_t at_us = due_us > 0 ? due_us : 1;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at_us / 1000000);
    when.it_value.tv_nsec = static_cast<long>(at_us % 1000000) * 1000;
    if (timerfd_settime(timer.fd, TFD_TIMER_ABSTIME, &when, nullptr) < 0)
        console_fail(1, "timerfd");
    timer.armed_us = due_us;
}

void wake_timer_consume(WakeTimer &timer)
{
    std::uint64_t expirations = 0;
    (void)!read(timer.fd, &expirations, sizeof expirations);
    timer.armed_us = NOT_ARMED;
}

// Frames read with one call after a wake-up: fixed buffers, filled by recvmmsg.
constexpr unsigned BATCH_FRAMES = 64;

struct FrameBatch {
    can_frame frames[BATCH_FRAMES];
    iovec vectors[BATCH_FRAMES];
    mmsghdr messages[BATCH_FRAMES];
};

FrameBatch batch;

void frame_batch_init(FrameBatch &b)
{
    for (unsigned n = 0; n < BATCH_FRAMES; n++) {
        b.vectors[n] = {&b.frames[n], sizeof b.frames[n]};
        b.messages[n] = {};
        b.messages[n].msg_hdr.msg_iov = &b.vectors[n];
        b.messages[n].msg_hdr.msg_iovlen = 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // A reader that goes away costs a line, never the node.
    ignore_signal(SIGPIPE);
    const char *program = argc > 0 ? argv[0] : "lightnode";
    // The only options; any other argument is the interface name, as it always was.
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        console_printf(CONSOLE_OUT, "Usage %s [can_interface]\n", program);
        console_print(CONSOLE_OUT, HELP_TEXT);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        console_printf(CONSOLE_OUT, "lightnode %s\n", LIGHTNODE_VERSION);
        return 0;
    }
    const char *refusal = nullptr;
    if (argc > 2)
        refusal = "one interface name only";
    else if (argc == 2 && std::strlen(argv[1]) > IFACE_NAME_MAX)
        refusal = "interface name longer than 15 characters";
    if (argc < 2 || refusal != nullptr) {
        console_printf(CONSOLE_OUT, "Usage %s [can_interface]\n", program);
        if (refusal != nullptr)
            console_warn("%s", refusal);
        return 1;
    }
    const char *iface = argv[1];

    std::uint64_t name = NODE_NAME;
    if (const char *text = std::getenv(NODE_NAME_VARIABLE)) {
        if (!node_name_parse(text, name)) {
            console_warn("%s must be a NAME of 16 hexadecimal digits, optionally after 0x, not "
                         "\"%s\"",
                         NODE_NAME_VARIABLE, text);
            return 1;
        }
    }

    const FrameLog log = frame_log_open(FRAME_LOG_PATH);

    const int sock = join_bus(iface);
    console_print(CONSOLE_OUT, "Socket created\n");

    node_setup(sock, log, name);
    start_leds();
    if (can_receive_bus_errors(sock) < 0)
        console_fail(1, "CAN error frames");

    install_signal_handler(SIGTERM);
    install_signal_handler(SIGINT);
    install_signal_handler(SIGALRM);
    install_signal_handler(SIGHUP); // a closed terminal asks the node to stop

    if (!send_claim_frame())
        console_fail(1, "could not sent initial request");
    arm_claim_timer();
    broadcast_timer = monotonic_us();

    // The signals are blocked but for the wait, which lets them in atomically: a signal that
    // comes during a pass is held until the next wait, which it then ends at once, so no
    // wake-up is lost and a stop asked for during a pass ends the loop before another pass.
    sigset_t loop_signals;
    sigemptyset(&loop_signals);
    sigaddset(&loop_signals, SIGTERM);
    sigaddset(&loop_signals, SIGINT);
    sigaddset(&loop_signals, SIGALRM);
    sigaddset(&loop_signals, SIGHUP);
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &loop_signals, &wait_mask);

    WakeTimer timer = wake_timer_open();
    frame_batch_init(batch);
    pollfd wait_for[2] = {{sock, POLLIN, 0}, {timer.fd, POLLIN, 0}};

    // One clock reading for each pass; the next due time is reckoned from the last one. The
    // first pass runs at once, so that the LEDs and the status line show from the start.
    std::int64_t pass_us = monotonic_us();
    node_periodic_outputs(pass_us);

    for (;;) {
        if (stop_requested)
            break;
        wake_timer_arm(timer, node_next_wake_us(pass_us));
        // Whatever the passes logged reaches the file before the node sleeps: one write for a
        // whole burst.
        frame_log_flush(frame_log);
        if (ppoll(wait_for, 2, nullptr, &wait_mask) < 0) {
            if (errno != EINTR)
                console_fail(1, "ppoll");
            wait_for[0].revents = 0;
            wait_for[1].revents = 0;
        }
        if (stop_requested)
            break;
        if (wait_for[1].revents & POLLIN)
            wake_timer_consume(timer);

        if (!(wait_for[0].revents & (POLLIN | POLLERR))) {
            pass_us = monotonic_us();
            node_periodic_outputs(pass_us);
            continue;
        }
        // Every frame already queued, with one call; each still gets its own pass.
        const int count = recvmmsg(sock, batch.messages, BATCH_FRAMES, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            console_printf(CONSOLE_ERR, "CAN read: %s\n", std::strerror(errno));
            return 1;
        }
        const std::time_t received_at = std::time(nullptr);
        for (int n = 0; n < count; n++) {
            dispatch_frame(batch.frames[n], received_at);
            pass_us = monotonic_us();
            node_periodic_outputs(pass_us);
        }
    }

    frame_log_close(frame_log);
    close(sock);
    return 0;
}
