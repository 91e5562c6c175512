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
#include "node/console.h"
#include "node/frame_log.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "node/signals.h"

namespace {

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
};

WaitEnd wait_for_work(Node &node, LoopWait &wait, std::int64_t pass_us)
{
    wake_timer_arm(wait.timer, node_next_wake_us(node, pass_us));
    // Whatever the passes logged reaches the file before the node sleeps: one write for a
    // whole burst.
    frame_log_flush(node.frame_log);
    if (ppoll(wait.fds, 2, nullptr, &wait.wait_mask) < 0) {
        if (errno != EINTR)
            console_fail(1, "ppoll");
        wait.fds[0].revents = 0;
        wait.fds[1].revents = 0;
    }
    if (stop_requested)
        return WAIT_STOP;
    if (wait.fds[1].revents & POLLIN)
        wake_timer_consume(wait.timer);
    return (wait.fds[0].revents & (POLLIN | POLLERR)) ? WAIT_FRAMES : WAIT_NO_FRAME;
}

// Every frame already queued, with one call; each still gets its own pass. False after a read
// that failed for good.
bool frames_passes(Node &node, std::int64_t &pass_us)
{
    const int count = can_receive_batch(node.node_socket, node.receive_batch);
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return true;
        console_line(CONSOLE_ERROR, "CAN read: %s\n", std::strerror(errno));
        return false;
    }
    const std::time_t received_at = std::time(nullptr);
    for (int n = 0; n < count && !stop_requested; n++) {
        dispatch_frame(node, node.receive_batch.frames[n], received_at);
        pass_us = monotonic_us();
        node_periodic_outputs(node, pass_us);
    }
    std::uint32_t drop_counter = 0;
    if (frame_batch_drop_counter(node.receive_batch, count, drop_counter))
        receive_note_drops(node, drop_counter, pass_us);
    return true;
}

} // namespace

int node_loop(Node &node)
{
    LoopWait wait{};
    wait.wait_mask = block_loop_signals();
    wait.timer = wake_timer_open();
    wait.fds[0] = {node.node_socket, POLLIN, 0};
    wait.fds[1] = {wait.timer.fd, POLLIN, 0};
    frame_batch_init(node.receive_batch);
    // Frames the kernel drops for a full receive queue are counted on the frames read after
    // them, so that the node can say so. Every kernel since 2.6.33 has the option; an emulator
    // of system calls (qemu-user) may not, and the node runs on without the count.
    if (can_receive_drop_counts(node.node_socket) < 0)
        console_warn("SO_RXQ_OVFL: %s; frames the kernel drops are not counted",
                     std::strerror(errno));
    // A pass held up (a slow log write, a busy core) must not cost frames; the default queue
    // covers little of a busy bus. Without the larger queue the node still runs.
    if (can_grow_receive_queue(node.node_socket, CAN_RECEIVE_QUEUE_BYTES) < 0)
        console_warn("SO_RCVBUF: %s; the receive queue keeps its default size",
                     std::strerror(errno));

    // One clock reading for each pass; the next due time is reckoned from the last one. The
    // first pass runs at once, so that the LEDs and the status line show from the start.
    std::int64_t pass_us = monotonic_us();
    if (!stop_requested)
        node_periodic_outputs(node, pass_us);

    int status = 0;
    while (!stop_requested) {
        const WaitEnd end = wait_for_work(node, wait, pass_us);
        if (end == WAIT_STOP)
            break;
        if (end == WAIT_NO_FRAME) {
            pass_us = monotonic_us();
            node_periodic_outputs(node, pass_us);
        } else if (!frames_passes(node, pass_us)) {
            status = 1;
            break;
        }
    }
    close(wait.timer.fd);
    return status;
}
