// The floor programs: the least a program can do in the node's place, for the reaction (floor)
// and for the ingest (logfloor).
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <linux/can.h>

#include "bench/bench_node.h"
#include "bench/bench_socket.h"
#include "bench/bench_stop.h"
#include "bench/bench_tools.h"
#include "can/frame_batch.h"
#include "node/frame_log.h"

// The least a program can do to follow the lights switch on LED1: a blocking read of every
// frame, and for CCVS an lseek and a write of the duty text, as the node writes it.
//
// The other waits tell what the node's wait costs beside it: WAIT "ppoll" waits in ppoll on the
// socket alone, "ppoll-timerfd" on the socket and a 100 ms periodic timerfd (as the node's
// wait holds its next due time), "ppoll-timerfd-far" the same with the timerfd armed once, 1000 s
// ahead (in the wait, never firing), "ppoll-timeout" on the socket with a 100 ms timeout; each
// then takes what is queued with one recvmmsg.
namespace {

void floor_follow(int fd, const can_frame &f)
{
    if (!is_ccvs(f))
        return;
    const char *text = duty_text((f.data[4] >> 2 & 3) != 0);
    lseek(fd, 0, SEEK_SET);
    (void)!write(fd, text, std::strlen(text) + 1);
}

// A timerfd, armed with `armed` when it is not null; ends the program when it cannot be made.
int floor_timer(const itimerspec *armed)
{
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0 || (armed != nullptr && timerfd_settime(timer, 0, armed, nullptr) < 0))
        err(1, "timerfd");
    return timer;
}

// One wait on the socket waits[0], and the timer waits[1] when `with_timer` (read when it
// fires), with the signal mask `mask`; whether the socket has frames.
bool floor_wait(pollfd (&waits)[2], bool with_timer, const timespec *timeout, const sigset_t *mask)
{
    if (ppoll(waits, with_timer ? 2 : 1, timeout, mask) < 0)
        return false;
    if (with_timer && (waits[1].revents & POLLIN)) {
        std::uint64_t expirations = 0;
        (void)!read(waits[1].fd, &expirations, sizeof expirations);
    }
    return (waits[0].revents & POLLIN) != 0;
}

constexpr itimerspec EVERY_100_MS{{0, 100000000}, {0, 100000000}};

} // namespace

int floor_program(const char *iface, const char *duty, const std::string &wait)
{
    const int s = open_bound(iface);
    const int fd = open(duty, O_RDWR);
    if (fd < 0)
        err(1, "%s", duty);
    if (wait == "read") {
        for (;;) {
            can_frame f{};
            if (read(s, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
                err(1, "read");
            floor_follow(fd, f);
        }
    }
    const bool timer_far = wait == "ppoll-timerfd-far";
    const bool with_timerfd = wait == "ppoll-timerfd" || timer_far;
    const bool with_timeout = wait == "ppoll-timeout";
    if (!with_timerfd && !with_timeout && wait != "ppoll")
        errx(2,
             "floor: WAIT is read, ppoll, ppoll-timerfd, ppoll-timerfd-far or ppoll-timeout, "
             "not %s",
             wait.c_str());
    const itimerspec far{{0, 0}, {1000, 0}};
    const int timer = floor_timer(!with_timerfd ? nullptr : timer_far ? &far : &EVERY_100_MS);
    // The node's own receive batch (can/frame_batch.h), read as the node reads it.
    static FrameBatch batch;
    frame_batch_init(batch);
    sigset_t none;
    sigemptyset(&none);
    pollfd waits[2] = {{s, POLLIN, 0}, {timer, POLLIN, 0}};
    const timespec timeout{0, 100000000};
    for (;;) {
        if (!floor_wait(waits, with_timerfd, with_timeout ? &timeout : nullptr, &none))
            continue;
        const int n = can_receive_batch(s, batch);
        for (int k = 0; k < n; k++)
            floor_follow(fd, batch.frames[k]);
    }
}

// The least a program can do that logs every frame the way the node must: the node's own log
// (its entries, its buffer, its file handling) written before each wait, one recvmmsg of what is
// queued after each wake-up, a ppoll on the socket alone with the signals let in only there. No
// timer, no decoding, no lamps. What the node costs beyond it is what the node does beyond
// logging; what it costs beyond candump -l is the log write before each wait (candump's stdio
// buffer goes out every 4 KiB).
//
// WAIT "timerfd" waits as the node must: on the socket and a 100 ms periodic timerfd (the
// node's Lighting Data), read when it fires, the log still written before each wait.
int logfloor(const char *iface, const char *path, const std::string &wait)
{
    if (wait != "socket" && wait != "timerfd")
        errx(2, "logfloor: WAIT is socket or timerfd, not %s", wait.c_str());
    const bool with_timer = wait == "timerfd";
    const int timer = floor_timer(with_timer ? &EVERY_100_MS : nullptr);
    const int s = open_bound(iface);
    static FrameLog log;
    log = frame_log_open(path);
    if (log.file.fd < 0)
        return 1;
    bench_catch_stop(SIGINT);
    bench_catch_stop(SIGTERM);
    sigset_t stops, wait_mask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &wait_mask);
    // The node's own receive batch (can/frame_batch.h), read as the node reads it.
    static FrameBatch batch;
    frame_batch_init(batch);
    pollfd wait_for[2] = {{s, POLLIN, 0}, {timer, POLLIN, 0}};
    while (!bench_stop_signalled()) {
        frame_log_flush(log);
        if (!floor_wait(wait_for, with_timer, nullptr, &wait_mask))
            continue;
        const int n = can_receive_batch(s, batch);
        const std::time_t received_at = std::time(nullptr);
        for (int k = 0; k < n; k++) {
            batch.frames[k].can_id &= CAN_EFF_MASK; // logged without flags, as the node does
            frame_log_write(log, received_at, batch.frames[k]);
        }
    }
    frame_log_close(log);
    return 0;
}
