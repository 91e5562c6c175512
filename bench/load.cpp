// The load of the ingest runs: the yardstick loop and the paced sender.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <err.h>
#include <sys/select.h>
#include <unistd.h>

#include <linux/can.h>

#include "bench/bench_node.h"
#include "bench/bench_socket.h"
#include "bench/bench_time.h"
#include "bench/bench_tools.h"

// The yardstick: as little as a program can do to send a frame every 100 ms with select. It
// paces like the node (next send 100 ms after the last one), so its intervals show the
// emulator's own wake-up latency.
int yardstick(const char *iface, int seconds)
{
    const int s = open_bound(iface);
    can_frame f{};
    f.can_id = YARDSTICK_ID | CAN_EFF_FLAG;
    f.len = 8;
    const std::int64_t end = now_us() + std::int64_t{seconds} * 1000000;
    std::int64_t last = now_us();
    for (std::int64_t t = last; t < end; t = now_us()) {
        if (t - last > 100000) {
            if (write(s, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
                err(1, "write");
            last = now_us();
            continue;
        }
        const std::int64_t wait = last + 100001 - t;
        timeval tv{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
        select(0, nullptr, nullptr, nullptr, &tv);
    }
    return 0;
}

namespace {

// Sends frames first .. first + n - 1, each carrying its number in its data.
void send_batch(int s, SendBatch &b, canid_t id, long first, unsigned n)
{
    for (unsigned k = 0; k < n; k++) {
        b.frames[k] = {};
        b.frames[k].can_id = id | CAN_EFF_FLAG;
        b.frames[k].len = 8;
        const std::uint64_t counter = static_cast<std::uint64_t>(first + k);
        std::memcpy(b.frames[k].data, &counter, sizeof counter);
    }
    send_frames(s, b, n);
}

} // namespace

// A paced load: frame i is due at start + i / rate. The sender sleeps until the next frame is
// due and then sends every frame due by then with one sendmmsg, so the average rate holds
// although the emulator wakes a sleeper late (the late frames go back to back, as a busy bus
// delivers them). RATE 0 is flat out: batches of SEND_BATCH back to back, never a sleep.
int send_paced(const char *iface, canid_t id, double rate, long count)
{
    const int s = open_bound(iface);
    static SendBatch batch;
    const std::int64_t start = now_ns();
    long sent = 0;
    while (sent < count) {
        long due = std::min<long>(count, sent + SEND_BATCH); // flat out: a full batch
        if (rate > 0) {
            const double due_ns =
                static_cast<double>(start) + static_cast<double>(sent) * 1e9 / rate;
            const timespec when{static_cast<time_t>(due_ns / 1e9),
                                static_cast<long>(std::fmod(due_ns, 1e9))};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
            }
            // Every frame whose time has come, frame `sent` at least.
            const long by_now =
                static_cast<long>(static_cast<double>(now_ns() - start) * rate / 1e9) + 1;
            due = std::min(due, std::max(by_now, sent + 1));
        }
        send_batch(s, batch, id, sent, static_cast<unsigned>(due - sent));
        sent = due;
    }
    return 0;
}
