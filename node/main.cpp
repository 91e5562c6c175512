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

#include <err.h>
#include <net/if.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include "j1939/can_socket.h"
#include "lights/light_clock.h"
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
        std::fprintf(stderr, "%s: CAN socket: %s\n", program_invocation_short_name,
                     std::strerror(reason));
    else
        std::fprintf(stderr, "%s: bind %s: %s\n", program_invocation_short_name, iface,
                     std::strerror(reason));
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
        std::puts("Failed to create socket");
        std::fflush(stdout);
        sleep(BIND_RETRY_S);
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
    const char *program = argc > 0 ? argv[0] : "lightnode";
    // The only options; any other argument is the interface name, as it always was.
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf("Usage %s [can_interface]\n%s", program, HELP_TEXT);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("lightnode %s\n", LIGHTNODE_VERSION);
        return 0;
    }
    const char *refusal = nullptr;
    if (argc > 2)
        refusal = "one interface name only";
    else if (argc == 2 && std::strlen(argv[1]) > IFACE_NAME_MAX)
        refusal = "interface name longer than 15 characters";
    if (argc < 2 || refusal != nullptr) {
        std::printf("Usage %s [can_interface]\n", program);
        if (refusal != nullptr) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, refusal);
        }
        return 1;
    }
    const char *iface = argv[1];

    std::uint64_t name = NODE_NAME;
    if (const char *text = std::getenv(NODE_NAME_VARIABLE)) {
        if (!node_name_parse(text, name)) {
            std::fprintf(stderr,
                         "%s: %s must be a NAME of 16 hexadecimal digits, optionally after 0x, "
                         "not \"%s\"\n",
                         program_invocation_short_name, NODE_NAME_VARIABLE, text);
            return 1;
        }
    }

    const FrameLog log = frame_log_open(FRAME_LOG_PATH);

    const int sock = join_bus(iface);
    std::puts("Socket created");
    std::fflush(stdout);

    node_setup(sock, log, name);
    start_leds();
    if (can_receive_bus_errors(sock) < 0)
        err(1, "CAN error frames");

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
