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

#include <net/if.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include "can/can_socket.h"
#include "j1939/address_claim.h"
#include "lights/light_clock.h"
#include "node/console.h"
#include "node/frame_log.h"
#include "node/leds.h"
#include "node/loop.h"
#include "node/node.h"
#include "node/node_name.h"
#include "node/signals.h"
#include "node/transmit.h"

namespace {

constexpr unsigned BIND_RETRY_S = 3;
constexpr int CLAIM_PERIOD_MS = 250;
// The kernel's interface names have at most 15 characters (IFNAMSIZ with its NUL). A longer
// one is refused: cutting it could name another interface that exists.
constexpr std::size_t IFACE_NAME_MAX = IFNAMSIZ - 1;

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

// What the command line and the environment give the node.
struct Arguments {
    const char *iface;
    std::uint64_t name;
};

constexpr int GO_ON = -1;

// Step 1: the arguments. GO_ON with `args` set, or the exit status when main ends here (help,
// version, or a refusal with the usage line).
int read_arguments(int argc, char **argv, Arguments &args)
{
    const char *program = argc > 0 ? argv[0] : "lightnode";
    const char *option = argc == 2 ? argv[1] : "";
    // The only options; any other argument is the interface name, as it always was.
    if (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0) {
        console_printf(CONSOLE_OUT, "Usage %s [can_interface]\n", program);
        console_print(CONSOLE_OUT, HELP_TEXT);
        return 0;
    }
    if (std::strcmp(option, "--version") == 0) {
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
    args.iface = argv[1];
    args.name = NODE_NAME;
    if (const char *text = std::getenv(NODE_NAME_VARIABLE);
        text && !node_name_parse(text, args.name)) {
        console_warn("%s must be a NAME of 16 hexadecimal digits, optionally after 0x, not "
                     "\"%s\"",
                     NODE_NAME_VARIABLE, text);
        return 1;
    }
    return GO_ON;
}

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

// For the random delays of the Cannot Claim: the system's random bytes, or the time when
// there are none yet (early boot).
std::uint64_t start_entropy()
{
    std::uint64_t entropy = 0;
    if (getrandom(&entropy, sizeof entropy, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof entropy))
        entropy = static_cast<std::uint64_t>(monotonic_us()) ^ static_cast<std::uint64_t>(getpid());
    return entropy;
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

// Step 2: start-up, from the frame log through the join to the first claim and the claim
// timer. Ends the process (status 1) when a step that cannot be done without fails.
void start_node(Node &node, const Arguments &args)
{
    node.frame_log = frame_log_open(FRAME_LOG_PATH);

    const int sock = join_bus(args.iface);
    console_print(CONSOLE_OUT, "Socket created\n");

    node_setup(node, sock, args.name);
    node.random_state = claim_random_seed(args.name, start_entropy());
    leds_start(node.pwm_channels, "");
    if (can_receive_bus_errors(sock) < 0)
        console_fail(1, "CAN error frames");

    install_signal_handler(SIGTERM);
    install_signal_handler(SIGINT);
    install_signal_handler(SIGALRM);
    install_signal_handler(SIGHUP); // a closed terminal asks the node to stop

    if (!send_claim_frame(node))
        console_fail(1, "could not sent initial request");
    arm_claim_timer();
    node.broadcast_timer = monotonic_us();
}

} // namespace

int main(int argc, char **argv)
{
    // A reader that goes away costs a line, never the node.
    ignore_signal(SIGPIPE);
    Arguments args{};
    if (const int status = read_arguments(argc, argv, args); status != GO_ON)
        return status;

    // The node's one record, alive until the process ends.
    static Node node;
    start_node(node, args);

    // Step 3: the loop, then the orderly stop: the log and the socket are closed, the LEDs
    // keep their last duty.
    const int status = node_loop(node);
    if (status == 0) {
        frame_log_close(node.frame_log);
        close(node.node_socket);
    }
    return status;
}
