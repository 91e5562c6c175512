// The timing figures of the idle window: Lighting Data and yardstick intervals from candump's
// kernel stamps, the blink half-period from LED1's duty file.
#include <cstdint>
#include <string>
#include <vector>

#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "bench/bench_node.h"
#include "bench/bench_stats.h"
#include "bench/bench_time.h"
#include "bench/bench_tools.h"
#include "bench/candump_lines.h"

int timing(const char *path)
{
    std::vector<double> lighting, yard, led1_changes;
    int last_led1 = -1;
    for (const CandumpLine &f : candump_log(path)) {
        const double t = f.t;
        if (f.id == YARDSTICK_ID) {
            yard.push_back(t);
        } else if (is_lighting_data(f.id) && f.len == 8) {
            lighting.push_back(t);
            const int led1 = f.data[1] ? 1 : 0;
            if (led1 != last_led1 && last_led1 >= 0)
                led1_changes.push_back(t);
            last_led1 = led1;
        }
    }
    print_stats("lighting_interval", stats_of(intervals_ms(lighting)));
    print_stats("yardstick_interval", stats_of(intervals_ms(yard)));
    print_stats("blink_bus", stats_of(intervals_ms(led1_changes)));
    return 0;
}

// The blink half-period exactly: the times at which the node's LED1 duty file changes its
// text. The node rewrites the file on every pass, so every pass wakes us.
int pwmwatch(const char *path, int seconds)
{
    const int in = inotify_init1(IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, path, IN_MODIFY) < 0)
        err(1, "inotify %s", path);
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        err(1, "%s", path);
    std::string last;
    std::vector<double> changes;
    const std::int64_t end = now_us() + std::int64_t{seconds} * 1000000;
    for (std::int64_t t = now_us(); t < end; t = now_us()) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((end - t) / 1000) + 1) <= 0)
            continue;
        const std::int64_t when = now_us();
        char events[4096];
        (void)!read(in, events, sizeof events);
        char text[16] = {};
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n <= 0)
            continue;
        const std::string now_text(text); // up to the first NUL, as the node writes it
        if (!last.empty() && now_text != last)
            changes.push_back(static_cast<double>(when) / 1e6);
        last = now_text;
    }
    print_stats("blink_pwm", stats_of(intervals_ms(changes)));
    return 0;
}
