// Helpers for the benchmarks that bench/vm-bench runs inside the test VM.
//
//   lightnode_benchtool now                       CLOCK_MONOTONIC in nanoseconds
//   lightnode_benchtool yardstick IFACE SECONDS   the yardstick loop: one frame every 100 ms
//   lightnode_benchtool send IFACE ID RATE COUNT  COUNT extended frames at RATE per second
//   lightnode_benchtool timing CANDUMP_LOG        interval figures from a `candump -t a` log
//   lightnode_benchtool pwmwatch FILE SECONDS     when a duty file changes its text (inotify)
//   lightnode_benchtool report RESULTS            the table, from the key=value lines of a run
//
// timing and pwmwatch print key=value lines (milliseconds) for report.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <err.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/raw.h>

namespace {

constexpr canid_t YARDSTICK_ID = 0x18FF5500;         // what the yardstick loop sends
constexpr canid_t LIGHTING_DATA_MASKED = 0x1CFE4000; // the node's broadcast, any source

std::int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

int open_bound(const char *iface);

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

int open_bound(const char *iface)
{
    const int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", iface);
    if (s < 0 || ioctl(s, SIOCGIFINDEX, &ifr) < 0)
        err(1, "%s", iface);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        err(1, "bind");
    return s;
}

// A paced load: frame i leaves at start + i / rate, or at once when that time has passed, so
// the average rate holds even though the emulator wakes a sleeper late (it then sends the
// frames that are due back to back, as a busy bus delivers them).
int send_paced(const char *iface, canid_t id, double rate, long count)
{
    const int s = open_bound(iface);
    can_frame f{};
    f.can_id = id | CAN_EFF_FLAG;
    f.len = 8;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double start_ns =
        static_cast<double>(start.tv_sec) * 1e9 + static_cast<double>(start.tv_nsec);
    for (long i = 0; i < count; i++) {
        const double due_ns = start_ns + static_cast<double>(i) * 1e9 / rate;
        timespec due{static_cast<time_t>(due_ns / 1e9), static_cast<long>(std::fmod(due_ns, 1e9))};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        std::uint64_t counter = static_cast<std::uint64_t>(i);
        std::memcpy(f.data, &counter, sizeof counter);
        if (write(s, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
            err(1, "write");
    }
    return 0;
}

struct Stats {
    std::size_t n = 0;
    double min = 0, median = 0, p99 = 0, max = 0;
};

Stats stats_of(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    const std::size_t i99 =
        static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
    s.p99 = v[std::min(v.size() - 1, i99 > 0 ? i99 - 1 : 0)];
    return s;
}

void print_stats(const char *name, const Stats &s)
{
    std::printf("%s_n=%zu\n%s_min=%.3f\n%s_median=%.3f\n%s_p99=%.3f\n%s_max=%.3f\n", name, s.n,
                name, s.min, name, s.median, name, s.p99, name, s.max);
}

std::vector<double> intervals_ms(const std::vector<double> &times_s)
{
    std::vector<double> out;
    for (std::size_t i = 1; i < times_s.size(); i++)
        out.push_back((times_s[i] - times_s[i - 1]) * 1000.0);
    return out;
}

// Lines of `candump -t a`: "(1702900000.123456)  vcan0  1CFE407F   [8]  00 FF 00 ...".
int timing(const char *path)
{
    std::ifstream in(path);
    if (!in)
        err(1, "%s", path);
    std::vector<double> lighting, yard, led1_changes;
    int last_led1 = -1;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string ts, iface, id, len;
        if (!(words >> ts >> iface >> id >> len) || ts.size() < 3 || ts[0] != '(')
            continue;
        const double t = std::strtod(ts.c_str() + 1, nullptr);
        const canid_t can_id = static_cast<canid_t>(std::strtoul(id.c_str(), nullptr, 16));
        std::vector<unsigned> data;
        std::string byte;
        while (words >> byte)
            data.push_back(static_cast<unsigned>(std::strtoul(byte.c_str(), nullptr, 16)));
        if (can_id == YARDSTICK_ID) {
            yard.push_back(t);
        } else if ((can_id & ~canid_t{0xFF}) == LIGHTING_DATA_MASKED && data.size() == 8) {
            lighting.push_back(t);
            const int led1 = data[1] ? 1 : 0;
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

// ---- report -------------------------------------------------------------------------------

std::map<std::string, std::string> results;

double num(const std::string &key)
{
    const auto it = results.find(key);
    return it == results.end() ? std::nan("") : std::strtod(it->second.c_str(), nullptr);
}

std::string str(const std::string &key)
{
    const auto it = results.find(key);
    return it == results.end() ? "?" : it->second;
}

void interval_row(const char *label, const std::string &key)
{
    std::printf("  %-30s %6.0f %9.2f %9.2f %9.2f %9.2f\n", label, num(key + "_n"),
                num(key + "_min"), num(key + "_median"), num(key + "_p99"), num(key + "_max"));
}

int report(const char *path)
{
    std::ifstream in(path);
    if (!in)
        err(1, "%s", path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            results[line.substr(0, eq)] = line.substr(eq + 1);
    }

    std::printf("lightnode benchmarks, %s\n", str("machine").c_str());
    std::printf("VM: %s, %s CPU(s), %s, kernel %s\n\n", str("vm_cpu").c_str(),
                str("vm_nproc").c_str(), str("vm_mem").c_str(), str("vm_kernel").c_str());

    const double window_ns = num("idle_window_ns");
    std::printf("Idle cost (claimed, lamps on, hazard blinking, no other traffic), %.1f s\n",
                window_ns / 1e9);
    std::printf("  %-30s %10s %12s %12s %12s\n", "program", "CPU ms", "% of a core", "x yardstick",
                "runs per s");
    const double yard = num("idle_yardstick_ns");
    const std::pair<const char *, const char *> rows[] = {
        {"node", "lightnode"}, {"candump", "candump vcan0"}, {"yardstick", "yardstick loop"}};
    for (const auto &[key, label] : rows) {
        const double ns = num(std::string("idle_") + key + "_ns");
        const double runs = num(std::string("idle_") + key + "_runs");
        std::printf("  %-30s %10.1f %12.3f %12.2f %12.1f\n", label, ns / 1e6,
                    100.0 * ns / window_ns, ns / yard, runs / (window_ns / 1e9));
    }
    std::printf("  (runs: times scheduled in, the third field of /proc/PID/schedstat)\n\n");

    std::printf("Ingest: 100000 extended frames per run (paced sender at the bus rates, then "
                "cangen flat out)\n");
    std::printf("  %-12s %9s %8s %8s %11s %11s %9s %9s %9s\n", "rate asked", "sent/s", "node",
                "candump", "node", "candump", "node/", "RSS", "RSS");
    std::printf("  %-12s %9s %8s %8s %11s %11s %9s %9s %9s\n", "", "", "lost", "lost", "us/frame",
                "us/frame", "candump", "before kB", "after kB");
    for (const char *run : {"2000", "8000", "max"}) {
        const std::string k = std::string("ingest_") + run + "_";
        const double node_us = num(k + "node_ns") / 1e3 / num(k + "sent");
        const double cd_us = num(k + "candump_ns") / 1e3 / num(k + "sent");
        std::printf("  %-12s %9.0f %8.0f %8.0f %11.2f %11.2f %9.2f %9.0f %9.0f\n",
                    std::string(run) == "max" ? "cangen -g 0" : (std::string(run) + "/s").c_str(),
                    num(k + "sent") / (num(k + "elapsed_ns") / 1e9),
                    num(k + "sent") - num(k + "node_logged"),
                    num(k + "sent") - num(k + "candump_logged"), node_us, cd_us, node_us / cd_us,
                    num(k + "rss_before_kb"), num(k + "rss_after_kb"));
    }
    std::printf("\n");

    std::printf("Timing from kernel receive timestamps (candump -t a), %s s\n",
                str("timing_seconds").c_str());
    std::printf("  %-30s %6s %9s %9s %9s %9s\n", "ms", "n", "min", "median", "p99", "max");
    interval_row("Lighting Data interval", "lighting_interval");
    interval_row("yardstick loop interval", "yardstick_interval");
    interval_row("blink half-period (duty file)", "blink_pwm");
    interval_row("  same, seen in Lighting Data", "blink_bus");
    std::printf("  Lighting Data median - yardstick median: %+.3f ms\n",
                num("lighting_interval_median") - num("yardstick_interval_median"));
    std::printf(
        "  (duty file: when a watcher woken by inotify sees LED1's duty text change, so\n"
        "  within the watcher's own wake-up latency of the write, blink_pwm window %s s;\n"
        "  Lighting Data shows LED1 only every ~100 ms, so that row moves in those steps)\n\n",
        str("blink_pwm_seconds").c_str());

    std::printf("Memory: VmHWM %s kB; VmRSS %s kB after idle, %s kB after the last run\n",
                str("mem_hwm_kb").c_str(), str("mem_rss_idle_kb").c_str(),
                str("mem_rss_end_kb").c_str());
    std::printf("Node exit status after SIGTERM: %s\n", str("node_exit").c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "now" && argc == 2) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
        return 0;
    }
    if (cmd == "yardstick" && argc == 4)
        return yardstick(argv[2], std::atoi(argv[3]));
    if (cmd == "send" && argc == 6)
        return send_paced(argv[2], static_cast<canid_t>(std::strtoul(argv[3], nullptr, 16)),
                          std::atof(argv[4]), std::atol(argv[5]));
    if (cmd == "timing" && argc == 3)
        return timing(argv[2]);
    if (cmd == "pwmwatch" && argc == 4)
        return pwmwatch(argv[2], std::atoi(argv[3]));
    if (cmd == "report" && argc == 3)
        return report(argv[2]);
    std::fprintf(stderr,
                 "usage: %s now | yardstick IFACE SECONDS | timing CANDUMP_LOG | "
                 "send IFACE ID RATE COUNT | pwmwatch FILE SECONDS | report RESULTS\n",
                 argv[0]);
    return 2;
}
