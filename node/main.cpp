// lightnode: a J1939 node that shows a vehicle's lamps on four PWM LEDs.
//
//   lightnode IFACE
//
// Claims a source address, turns CCVS and OEL messages into lamp states, drives the LEDs,
// broadcasts Lighting Data and logs every received frame, until SIGINT or SIGTERM. main reads
// in three steps: the arguments (node/arguments.h), the start-up below, the loop
// (node/loop.h).

#include <cerrno>
#include <cstdlib>

#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include "can/can_socket.h"
#include "lights/light_clock.h"
#include "node/arguments.h"
#include "node/claim.h"
#include "node/console.h"
#include "node/frame_log.h"
#include "node/join.h"
#include "node/leds.h"
#include "node/loop.h"
#include "node/node.h"
#include "node/notify.h"
#include "node/service.h"
#include "node/signals.h"

namespace {

constexpr int CLAIM_PERIOD_MS = 250;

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
// timer. False when a stop was requested before the node was on the bus. Ends the process
// (status 1) when a step that cannot be done without fails.
bool start_node(Node &node, const NodeArguments &args)
{
    // A stop may come while the node waits for CAN support or its interface.
    install_signal_handler(SIGTERM);
    install_signal_handler(SIGINT);
    install_signal_handler(SIGHUP); // a closed terminal asks the node to stop
    install_signal_handler(SIGALRM);

    node.io.frame_log = frame_log_open(FRAME_LOG_PATH);

    const int sock = join_bus(args.iface, JOIN_RETRY_S, JOIN_FOREVER, node.notify);
    if (sock < 0)
        return false;
    console_print(CONSOLE_OUT, "Socket created\n");

    node_setup(node, sock, args.name);
    service_load_serial(node.service);
    claim_seed(node.claim, start_entropy());
    leds_start(node.lamps.pwm_channels, "");
    if (can_receive_bus_errors(sock) < 0)
        console_fail(1, "CAN error frames");

    if (claim_send(node.claim, node.io, CLAIM_FAILED_INITIAL).failure)
        console_fail(1, "%s", CLAIM_FAILED_INITIAL);
    arm_claim_timer();
    node.lamps.broadcast_timer = monotonic_us();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // On the journal, standard error's lines carry their priority from the first one on.
    console_start(std::getenv("JOURNAL_STREAM"));
    // A reader that goes away costs a line, never the node.
    ignore_signal(SIGPIPE);

    // Step 1: the arguments.
    NodeArguments args{};
    if (const int status = arguments_read(argc, argv, args); status != ARGUMENTS_GO_ON)
        return status;

    // The node's one record, alive until the process ends. Under systemd (Type=notify) it
    // hears from the start why the node is not ready yet.
    static Node node;
    notify_start(node.notify, std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                 std::getenv("WATCHDOG_PID"));
    if (!start_node(node, args)) {
        notify_stopping(node.notify);
        frame_log_close(node.io.frame_log);
        return 0;
    }

    // Step 3: the loop, then the orderly stop: the log and the socket are closed, the LEDs
    // keep their last duty.
    const int status = node_loop(node);
    if (status == 0) {
        notify_stopping(node.notify);
        frame_log_close(node.io.frame_log);
        close(node.io.node_socket);
    }
    return status;
}
