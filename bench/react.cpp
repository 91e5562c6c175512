// The reaction: CCVS on the bus to LED1's duty file rewritten.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>

#include "bench/bench_node.h"
#include "bench/bench_socket.h"
#include "bench/bench_stats.h"
#include "bench/bench_time.h"
#include "bench/bench_tools.h"

// From the kernel's receive timestamp of a CCVS frame (SO_TIMESTAMPNS on a socket of our own,
// the stamp every receiver of the frame shares) to the moment inotify shows LED1's duty file
// rewritten with the text the frame asks for. COUNT frames toggle the lights switch, each
// 20 to 26 ms after the last reaction (the lights switch alone, speed 0: no flash). The
// figure includes our own wake-up after the write, the same for whatever program writes.
int react(const char *iface, const char *duty, long count, const char *name, int seconds)
{
    // Each frame that draws no write costs a second: SECONDS bounds a run that goes wrong.
    const std::int64_t deadline =
        seconds > 0 ? now_us() + std::int64_t{seconds} * 1000000 : INT64_MAX;
    const int tx = open_bound(iface);
    const can_filter only_ccvs{CCVS_ID | CAN_EFF_FLAG, CAN_EFF_MASK | CAN_EFF_FLAG};
    const int rx = open_filtered(iface, &only_ccvs, 1);
    const int on = 1;
    if (setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0)
        err(1, "setsockopt");
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, duty, IN_MODIFY) < 0)
        err(1, "inotify %s", duty);
    const int fd = open(duty, O_RDONLY);
    if (fd < 0)
        err(1, "%s", duty);
    char text[16] = {};
    (void)!pread(fd, text, sizeof text - 1, 0);
    bool lit = std::strcmp(text, duty_text(true)) == 0;

    std::vector<double> delays;
    long missed = 0;
    long sent = 0;
    for (long i = 0; i < count && now_us() < deadline; i++, sent++) {
        const timespec gap{0, (20 + i % 7) * 1000000L};
        nanosleep(&gap, nullptr);
        char events[4096];
        while (read(in, events, sizeof events) > 0) {
        }
        const bool want = !lit;
        can_frame f{};
        f.can_id = CCVS_ID | CAN_EFF_FLAG;
        f.len = 8;
        f.data[4] = want ? LIGHTS_ON : 0;
        if (write(tx, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
            err(1, "write");

        can_frame seen{};
        const std::int64_t stamp = recv_stamped(rx, seen, 0);
        if (stamp < 0)
            err(1, "recvmsg");
        if (stamp == 0)
            errx(1, "no receive timestamp");
        // Only our own writes pass the filter, one each: a frame read that is not the one just
        // written puts every delay an interval late.
        if (seen.len != f.len || std::memcmp(seen.data, f.data, f.len) != 0)
            errx(1, "the CCVS read back is not the one just sent");

        // Wait for the write of the asked-for text; other writes (none expected) are passed.
        bool done = false;
        while (!done) {
            pollfd p{in, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            const std::int64_t when = realtime_ns();
            while (read(in, events, sizeof events) > 0) {
            }
            char now_text[16] = {};
            (void)!pread(fd, now_text, sizeof now_text - 1, 0);
            if (std::strcmp(now_text, duty_text(want)) == 0) {
                delays.push_back(static_cast<double>(when - stamp) / 1e6);
                done = true;
            }
        }
        if (done)
            lit = want;
        else
            missed++;
    }
    print_stats(name, stats_of(delays));
    std::printf("%s_missed=%ld\n%s_sent=%ld\n", name, missed, name, sent);
    return 0;
}
