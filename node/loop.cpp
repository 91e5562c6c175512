#include "node/loop.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "can/can_socket.h"
#include "can/frame_batch.h"
#include "lights/light_clock.h"
#include "node/claim.h"
#include "node/console.h"
#include "node/frame_log.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "node/signals.h"

namespace {

// A failed read of the socket, said in the form of perror(3): "CAN read: <reason>".
constexpr char READ_FAILED[] = "CAN read";
constexpr char TIMER_FAILED[] = "timerfd";
constexpr char WAIT_FAILED_MESSAGE[] = "ppoll";

// The wake-up of the next due time, as a timer of its own in the wait: it is set again only
// when the due time changes, not for every wait.
struct WakeTimer {
    int fd;
    std::int64_t armed_us; // the monotonic_us() reading it fires at; NOT_ARMED after it fired
};

constexpr std::int64_t NOT_ARMED = -1;

WakeTimer wake_timer_open()
{
    return {timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), NOT_ARMED};
}

PassStatus wake_timer_arm(WakeTimer &timer, std::int64_t due_us)
{
    if (due_us == timer.armed_us)
        return PASS_GO_ON;
    // A time in the past fires at once; zero would disarm the timer instead.
    const std::int64_t at_us = due_us > 0 ? due_us : 1;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at_us / 1000000);
    when.it_value.tv_nsec = static_cast<long>(at_us % 1000000) * 1000;
    if (timerfd_settime(timer.fd, TFD_TIMER_ABSTIME, &when, nullptr) < 0)
        return pass_failure(TIMER_FAILED);
    timer.armed_us = due_us;
    return PASS_GO_ON;
}

// The timer fired: it is armed again before the next wait, and arming it clears its count of
// expirations (timerfd_settime resets it, in every kernel since timerfd came), so that the
// read of the count, a system call on every wake-up, is not needed.
void wake_timer_fired(WakeTimer &timer)
{
    timer.armed_us = NOT_ARMED;
}

// What the loop waits on: the socket, the wake timer, and the mask that lets the signals in.
struct LoopWait {
    WakeTimer timer;
    sigset_t wait_mask;
    pollfd fds[2];
};

// Blocks the loop's signals and returns the mask to wait with: the one before, with the loop's
// signals let in even when the process was started with them blocked.
sigset_t block_loop_signals()
{
    constexpr int LOOP_SIGNALS[] = {SIGTERM, SIGINT, SIGALRM, SIGHUP};
    return block_signals_for_wait(LOOP_SIGNALS, sizeof LOOP_SIGNALS / sizeof LOOP_SIGNALS[0],
                                  nullptr);
}

enum WaitEnd {
    WAIT_STOP,     // a stop was requested: no more passes
    WAIT_NO_FRAME, // the due time, or a signal that was no stop
    WAIT_FRAMES,   // the socket has frames (or an error) to read
    WAIT_FAILED,   // the wait or its timer failed: `failure` says how
};

WaitEnd wait_for_work(Node &node, LoopWait &wait, std::int64_t pass_us, PassStatus &failure)
{
    failure = wake_timer_arm(wait.timer, node_next_wake_us(node, pass_us));
    if (failure.failure)
        return WAIT_FAILED;
    // Whatever the passes logged reaches the file before the node sleeps: one write for a
    // whole burst.
    frame_log_flush(node.io.frame_log);
    if (ppoll(wait.fds, 2, nullptr, &wait.wait_mask) < 0) {
        if (errno != EINTR) {
            failure = pass_failure(WAIT_FAILED_MESSAGE);
            return WAIT_FAILED;
        }
        wait.fds[0].revents = 0;
        wait.fds[1].revents = 0;
    }
    if (stop_requested)
        return WAIT_STOP;
    if (wait.fds[1].revents & POLLIN)
        wake_timer_fired(wait.timer);
    return (wait.fds[0].revents & (POLLIN | POLLERR)) ? WAIT_FRAMES : WAIT_NO_FRAME;
}

// The signal handler's flag into the claim, which the passes read; signals come in only
// during the wait.
void note_claim_timer(NodeClaim &claim)
{
    if (claim_timer_expired)
        claim_note_timer_expired(claim);
}

// Every frame already queued, with one call; each still gets its own pass. A failed pass ends
// the batch there.
PassStatus frames_passes(Node &node, std::int64_t &pass_us)
{
    FrameBatch &batch = node.io.receive_batch;
    const int count = can_receive_batch(node.io.node_socket, batch);
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return PASS_GO_ON;
        return pass_failure(READ_FAILED);
    }
    const std::time_t received_at = std::time(nullptr);
    for (int n = 0; n < count && !stop_requested; n++) {
        PassStatus status = dispatch_frame(node, batch.frames[n], received_at);
        if (!status.failure) {
            pass_us = monotonic_us();
            status = node_periodic_outputs(node, pass_us);
        }
        if (status.failure) {
            // The frames after it are never acted on, but they came from the bus before the
            // end, and the log is there to explain the end.
            for (int rest = n + 1; rest < count; rest++)
                receive_log_frame(node.io.frame_log, batch.frames[rest], received_at);
            return status;
        }
    }
    std::uint32_t drop_counter = 0;
    if (frame_batch_drop_counter(batch, count, drop_counter))
        receive_note_drops(node.bus, node.claim, drop_counter, pass_us);
    return PASS_GO_ON;
}

// The end after a failure: the entries in hand reach the file, then the failure's line.
int end_failed(Node &node, const PassStatus &status)
{
    frame_log_flush(node.io.frame_log);
    if (status.failure == READ_FAILED)
        console_line(CONSOLE_ERROR, "%s: %s\n", READ_FAILED, std::strerror(status.reason));
    else
        console_fail_line(status.failure, status.reason);
    return 1;
}

} // namespace

int node_loop(Node &node)
{
    LoopWait wait{};
    wait.wait_mask = block_loop_signals();
    wait.timer = wake_timer_open();
    if (wait.timer.fd < 0)
        return end_failed(node, pass_failure(TIMER_FAILED));
    wait.fds[0] = {node.io.node_socket, POLLIN, 0};
    wait.fds[1] = {wait.timer.fd, POLLIN, 0};
    frame_batch_init(node.io.receive_batch);
    // Frames the kernel drops for a full receive queue are counted on the frames read after
    // them, so that the node can say so. Every kernel since 2.6.33 has the option; an emulator
    // of system calls (qemu-user) may not, and the node runs on without the count.
    if (can_receive_drop_counts(node.io.node_socket) < 0)
        console_warn("SO_RXQ_OVFL: %s; frames the kernel drops are not counted",
                     std::strerror(errno));
    // A pass held up (a slow log write, a busy core) must not cost frames; the default queue
    // covers little of a busy bus. Without the larger queue the node still runs.
    if (can_grow_receive_queue(node.io.node_socket, CAN_RECEIVE_QUEUE_BYTES) < 0)
        console_warn("SO_RCVBUF: %s; the receive queue keeps its default size",
                     std::strerror(errno));

    // One clock reading for each pass; the next due time is reckoned from the last one. The
    // first pass runs at once, so that the LEDs and the status line show from the start.
    std::int64_t pass_us = monotonic_us();
    PassStatus status = PASS_GO_ON;
    note_claim_timer(node.claim);
    if (!stop_requested)
        status = node_periodic_outputs(node, pass_us);

    while (!status.failure && !stop_requested) {
        const WaitEnd end = wait_for_work(node, wait, pass_us, status);
        if (end == WAIT_STOP || end == WAIT_FAILED)
            break;
        note_claim_timer(node.claim);
        if (end == WAIT_NO_FRAME) {
            pass_us = monotonic_us();
            status = node_periodic_outputs(node, pass_us);
        } else {
            status = frames_passes(node, pass_us);
        }
    }
    close(wait.timer.fd);
    return status.failure ? end_failed(node, status) : 0;
}
