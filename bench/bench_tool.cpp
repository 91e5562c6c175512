// Helpers for the benchmarks that bench/vm-bench runs inside the test VM.
//
//   lightnode_benchtool now                       CLOCK_MONOTONIC in nanoseconds
//   lightnode_benchtool yardstick IFACE SECONDS   the yardstick loop: one frame every 100 ms
//   lightnode_benchtool send IFACE ID RATE COUNT  COUNT extended frames at RATE per second
//                                                 (RATE max: back to back), by sendmmsg
//   lightnode_benchtool timing CANDUMP_LOG        interval figures from a `candump -t a` log
//   lightnode_benchtool pwmwatch FILE SECONDS     when a duty file changes its text (inotify)
//   lightnode_benchtool react IFACE DUTY COUNT NAME [SECONDS]  CCVS receive stamp to LED1's
//                                                 duty write (at most SECONDS)
//   lightnode_benchtool floor IFACE DUTY [WAIT]   the floor program for react (until killed)
//   lightnode_benchtool logfloor IFACE LOG [WAIT] the floor program for ingest (until SIGINT)
//   lightnode_benchtool tpload IFACE MODE NAME    1785-byte RTS/CTS messages to the node, back
//                                                 to back (until SIGINT): MODE kernel by the
//                                                 kernel's J1939 stack, bus paced as 250 kbit/s
//   lightnode_benchtool tpdump CANDUMP_LOG NAME   Lighting Data intervals and TP frames counted
//   lightnode_benchtool soak IFACE DUTY RATE SECONDS PROGRESS  mixed traffic, numbered, and
//                                                 its watchers (Lighting Data, LED1, drops)
//   lightnode_benchtool soakfollow LOG            every soak frame the log takes, across turns
//   lightnode_benchtool soakcheck LOG SENT        the soak frames in LOG.1 and LOG
//   lightnode_benchtool report RESULTS            the table, from the key=value lines of a run
//
// timing and pwmwatch print key=value lines (milliseconds) for report.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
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
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/j1939.h>
#include <linux/can/raw.h>

#include "can/frame_batch.h"
#include "node/frame_log.h"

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
int open_filtered(const char *iface, const can_filter *filters, int count);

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

// The interface's index, asked on socket `s`.
int interface_index(int s, const char *iface)
{
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", iface);
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0)
        err(1, "%s", iface);
    return ifr.ifr_ifindex;
}

// Raw socket `s` bound to the interface.
int bind_raw(int s, const char *iface)
{
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = interface_index(s, iface);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        err(1, "bind");
    return s;
}

int open_bound(const char *iface)
{
    const int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0)
        err(1, "%s", iface);
    return bind_raw(s, iface);
}

// A socket that only ever queues what FILTERS pass: set before the bind, for a socket bound
// first queues every frame of a busy bus until the filter is in place, and a watcher that takes
// one frame for each of its own then reads a stale one, an interval late.
int open_filtered(const char *iface, const can_filter *filters, int count)
{
    const int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0 ||
        setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, filters,
                   static_cast<socklen_t>(sizeof *filters * static_cast<unsigned>(count))) < 0)
        err(1, "CAN_RAW_FILTER");
    return bind_raw(s, iface);
}

// A paced load: frame i is due at start + i / rate. The sender sleeps until the next frame is
// due and then sends every frame due by then with one sendmmsg, so the average rate holds
// although the emulator wakes a sleeper late (the late frames go back to back, as a busy bus
// delivers them). RATE 0 is flat out: batches of SEND_BATCH back to back, never a sleep.
constexpr unsigned SEND_BATCH = 64;

struct SendBatch {
    can_frame frames[SEND_BATCH];
    iovec vectors[SEND_BATCH];
    mmsghdr messages[SEND_BATCH];
};

// Sends the first n of b.frames; returns when all have gone. A full device queue (ENOBUFS) is
// waited out, as a controller waits for the bus.
void send_frames(int s, SendBatch &b, unsigned n)
{
    for (unsigned k = 0; k < n; k++) {
        b.vectors[k] = {&b.frames[k], sizeof b.frames[k]};
        b.messages[k] = {};
        b.messages[k].msg_hdr.msg_iov = &b.vectors[k];
        b.messages[k].msg_hdr.msg_iovlen = 1;
    }
    unsigned done = 0;
    while (done < n) {
        const int sent = sendmmsg(s, b.messages + done, n - done, 0);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
        } else if (sent < 0 && errno == ENOBUFS) {
            const timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
        } else if (sent < 0 && errno != EINTR) {
            err(1, "sendmmsg");
        }
    }
}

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

std::int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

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

// One line of `candump -t a`: "(1702900000.123456)  vcan0  1CFE407F   [8]  00 FF 00 ...".
struct CandumpLine {
    double t; // seconds
    canid_t id;
    std::uint8_t data[8];
    std::size_t len; // data bytes read, at most 8
};

// False for a line that is not a frame.
bool candump_line(const std::string &line, CandumpLine &out)
{
    std::istringstream words(line);
    std::string ts, iface, id, len;
    if (!(words >> ts >> iface >> id >> len) || ts.size() < 3 || ts[0] != '(')
        return false;
    out = CandumpLine{};
    out.t = std::strtod(ts.c_str() + 1, nullptr);
    out.id = static_cast<canid_t>(std::strtoul(id.c_str(), nullptr, 16));
    for (std::string byte; out.len < 8 && words >> byte; out.len++)
        out.data[out.len] = static_cast<std::uint8_t>(std::strtoul(byte.c_str(), nullptr, 16));
    return true;
}

int timing(const char *path)
{
    std::ifstream in(path);
    if (!in)
        err(1, "%s", path);
    std::vector<double> lighting, yard, led1_changes;
    int last_led1 = -1;
    std::string line;
    CandumpLine f{};
    while (std::getline(in, line)) {
        if (!candump_line(line, f))
            continue;
        const double t = f.t;
        if (f.id == YARDSTICK_ID) {
            yard.push_back(t);
        } else if ((f.id & ~canid_t{0xFF}) == LIGHTING_DATA_MASKED && f.len == 8) {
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

// ---- reaction ---------------------------------------------------------------------------

constexpr canid_t CCVS_ID = 0x18FEF121;  // CCVS from source address 0x21
constexpr std::uint8_t LIGHTS_ON = 0x04; // data byte 4: lights switch 1 (bits 2 and 3)

bool is_ccvs(const can_frame &f)
{
    return (f.can_id & CAN_EFF_FLAG) && ((f.can_id & CAN_EFF_MASK) >> 8 & 0xFFFF) == 0xFEF1;
}

// LED1's duty text for the lamps on and off: what the node writes, and so the floor too.
const char *duty_text(bool on)
{
    return on ? "100" : "10";
}

std::int64_t realtime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The least a program can do to follow the lights switch on LED1: a blocking read of every
// frame, and for CCVS an lseek and a write of the duty text, as the node writes it.
//
// The other waits tell what the node's wait costs beside it: WAIT "ppoll" waits in ppoll on the
// socket alone, "ppoll-timerfd" on the socket and a 100 ms periodic timerfd (as the node's
// wait holds its next due time), "ppoll-timerfd-far" the same with the timerfd armed once, 1000 s
// ahead (in the wait, never firing), "ppoll-timeout" on the socket with a 100 ms timeout; each
// then takes what is queued with one recvmmsg.
void floor_follow(int fd, const can_frame &f)
{
    if (!is_ccvs(f))
        return;
    const char *text = duty_text((f.data[4] >> 2 & 3) != 0);
    lseek(fd, 0, SEEK_SET);
    (void)!write(fd, text, std::strlen(text) + 1);
}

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
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const itimerspec every{{0, 100000000}, {0, 100000000}};
    const itimerspec far{{0, 0}, {1000, 0}};
    if (timer < 0 ||
        (with_timerfd && timerfd_settime(timer, 0, timer_far ? &far : &every, nullptr) < 0))
        err(1, "timerfd");
    // The node's own receive batch (can/frame_batch.h), read as the node reads it.
    static FrameBatch batch;
    frame_batch_init(batch);
    sigset_t none;
    sigemptyset(&none);
    pollfd waits[2] = {{s, POLLIN, 0}, {timer, POLLIN, 0}};
    const timespec timeout{0, 100000000};
    for (;;) {
        if (ppoll(waits, with_timerfd ? 2 : 1, with_timeout ? &timeout : nullptr, &none) < 0)
            continue;
        if (with_timerfd && (waits[1].revents & POLLIN)) {
            std::uint64_t expirations = 0;
            (void)!read(timer, &expirations, sizeof expirations);
        }
        if (!(waits[0].revents & POLLIN))
            continue;
        const int n = can_receive_batch(s, batch);
        for (int k = 0; k < n; k++)
            floor_follow(fd, batch.frames[k]);
    }
}

// SIGINT or SIGTERM to logfloor or tpload: finish, print, exit.
volatile sig_atomic_t stop_signalled = 0;

void on_stop_signal(int)
{
    stop_signalled = 1;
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
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const itimerspec every{{0, 100000000}, {0, 100000000}};
    if (timer < 0 || (with_timer && timerfd_settime(timer, 0, &every, nullptr) < 0))
        err(1, "timerfd");
    const int s = open_bound(iface);
    static FrameLog log;
    log = frame_log_open(path);
    if (log.file.fd < 0)
        return 1;
    struct sigaction on_stop {};
    on_stop.sa_handler = on_stop_signal;
    sigaction(SIGINT, &on_stop, nullptr);
    sigaction(SIGTERM, &on_stop, nullptr);
    sigset_t stops, wait_mask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &wait_mask);
    // The node's own receive batch (can/frame_batch.h), read as the node reads it.
    static FrameBatch batch;
    frame_batch_init(batch);
    pollfd wait_for[2] = {{s, POLLIN, 0}, {timer, POLLIN, 0}};
    while (stop_signalled == 0) {
        frame_log_flush(log);
        if (ppoll(wait_for, with_timer ? 2 : 1, nullptr, &wait_mask) < 0)
            continue;
        if (with_timer && (wait_for[1].revents & POLLIN)) {
            std::uint64_t expirations = 0;
            (void)!read(timer, &expirations, sizeof expirations);
        }
        if (!(wait_for[0].revents & POLLIN))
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

// The kernel's receive timestamp (SO_TIMESTAMPNS) of a message read with recvmsg, in ns; 0 when
// it carries none.
std::int64_t stamp_ns(msghdr &m)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        }
    return 0;
}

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
        iovec v{&seen, sizeof seen};
        char control[CMSG_SPACE(sizeof(timespec))];
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(rx, &m, 0) < 0)
            err(1, "recvmsg");
        const std::int64_t stamp = stamp_ns(m);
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

// ---- transport load -------------------------------------------------------------------------
//
// A peer sends 1785-byte messages to the node by RTS/CTS, each as soon as the node has ended
// the last one. The PGN is Proprietary A, which the node receives whole and drops.

constexpr std::uint8_t TP_PEER_ADDRESS = 0x33;
constexpr std::uint32_t TP_LOAD_PGN = 0xEF00; // Proprietary A, PDU1, PS 0
constexpr std::size_t TP_LOAD_BYTES = 1785;
constexpr std::uint32_t TP_CM_PF = 0xEC, TP_DT_PF = 0xEB;
constexpr std::uint8_t CM_RTS = 16, CM_CTS = 17, CM_EOMA = 19, CM_BAM = 32, CM_ABORT = 255;
constexpr std::uint32_t DM1_PGN = 0xFECA;
constexpr std::uint8_t TRANSPORT_LOAD_PRIORITY = 7; // as every TP frame

std::uint32_t pf_of(canid_t id)
{
    return (id >> 16) & 0xFF;
}
std::uint8_t ps_of(canid_t id)
{
    return static_cast<std::uint8_t>(id >> 8);
}
std::uint8_t sa_of(canid_t id)
{
    return static_cast<std::uint8_t>(id);
}
std::uint32_t cm_pgn(const std::uint8_t *d)
{
    return d[5] | std::uint32_t{d[6]} << 8 | std::uint32_t{d[7]} << 16;
}

// The node's address, from its next Lighting Data frame (0 when none comes within 5 s).
int node_address_from(int raw)
{
    const std::int64_t until = now_us() + 5000000;
    can_frame f{};
    while (now_us() < until) {
        pollfd p{raw, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && read(raw, &f, sizeof f) == sizeof f &&
            (f.can_id & CAN_EFF_MASK & ~canid_t{0xFF}) == LIGHTING_DATA_MASKED)
            return sa_of(f.can_id);
    }
    return -1;
}

// What a loader did: messages started, acknowledged by the node's EOMA, ended by an Abort
// either way, stalled (neither within 3 s), and sends the kernel refused for a while.
struct TpCounts {
    long sent, completed, node_aborts, peer_aborts, stalled, busy, failed;
    double close_ms;         // the kernel stack's socket: how long its close took
    int first_errno;         // of the first failed send
    std::uint8_t reasons[8]; // of the node's first Aborts
};

void count_node_abort(TpCounts &c, std::uint8_t reason)
{
    if (c.node_aborts < 8)
        c.reasons[c.node_aborts] = reason;
    c.node_aborts++;
}

constexpr std::int64_t TP_STALL_US = 3000000;

// The next TP.CM for TP_LOAD_PGN between the node and us (the raw socket's filter), or false
// once `until_us` has passed or a stop is signalled.
bool next_cm(int raw, std::int64_t until_us, can_frame &f)
{
    while (stop_signalled == 0 && now_us() < until_us) {
        pollfd p{raw, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && read(raw, &f, sizeof f) == sizeof f && f.len == 8 &&
            cm_pgn(f.data) == TP_LOAD_PGN)
            return true;
    }
    return false;
}

// The kernel's J1939 stack as the peer: a CAN_J1939 socket at TP_PEER_ADDRESS, each message
// sent once the last has ended. On vcan the kernel sends a CTS window back to back with no bus
// to hold it, far faster than any bus carries (the "flood").
void tpload_kernel(const char *iface, int raw, std::uint8_t node, TpCounts &c)
{
    // Non-blocking: a send the kernel cannot take yet is tried again, and a stop is never
    // missed inside a blocked send.
    const int j = socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_J1939);
    if (j < 0)
        err(1, "socket(CAN_J1939)");
    sockaddr_can self{};
    self.can_family = AF_CAN;
    self.can_ifindex = interface_index(j, iface);
    self.can_addr.j1939.name = J1939_NO_NAME;
    self.can_addr.j1939.pgn = J1939_NO_PGN;
    self.can_addr.j1939.addr = TP_PEER_ADDRESS;
    if (bind(j, reinterpret_cast<sockaddr *>(&self), sizeof self) < 0)
        err(1, "bind CAN_J1939");
    sockaddr_can to{};
    to.can_family = AF_CAN;
    to.can_addr.j1939.name = J1939_NO_NAME;
    to.can_addr.j1939.pgn = TP_LOAD_PGN;
    to.can_addr.j1939.addr = node;

    std::uint8_t data[TP_LOAD_BYTES];
    for (std::size_t i = 0; i < sizeof data; i++)
        data[i] = static_cast<std::uint8_t>(i);
    while (stop_signalled == 0) {
        // The kernel may still hold the last session when its EOMA reaches us first.
        if (sendto(j, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            // Under the flood a send can fail (EPROTO was seen, most likely the kernel's word on
            // a session that ended badly): counted, and the load goes on.
            if (errno == EAGAIN || errno == EBUSY || errno == EINTR) {
                c.busy++;
            } else {
                if (c.failed++ == 0)
                    c.first_errno = errno;
            }
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        c.sent++;
        bool ended = false;
        can_frame f{};
        const std::int64_t give_up = now_us() + TP_STALL_US;
        while (!ended && next_cm(raw, give_up, f)) {
            const bool from_node = sa_of(f.can_id) == node;
            if (from_node && f.data[0] == CM_EOMA) {
                c.completed++;
                ended = true;
            } else if (f.data[0] == CM_ABORT) {
                if (from_node)
                    count_node_abort(c, f.data[1]);
                else
                    c.peer_aborts++;
                ended = true;
            }
        }
        if (!ended && stop_signalled == 0)
            c.stalled++;
        // The kernel's reassembly of the node's broadcasts (DM1) is not wanted here.
        char drop[TP_LOAD_BYTES];
        while (recv(j, drop, sizeof drop, MSG_DONTWAIT) > 0) {
        }
    }
    // The kernel's stack holds the close of a socket until the sessions it still counts for it
    // are over; under the flood, after an Abort, that count was seen never to reach zero
    // (j1939_sk_release waiting for good). A signal ends the wait, and the stack then drops
    // what it still had: so the close takes 2 s at most, and the figures are not lost with it.
    struct sigaction on_alarm {};
    on_alarm.sa_handler = on_stop_signal;
    sigaction(SIGALRM, &on_alarm, nullptr);
    const std::int64_t closing = now_us();
    alarm(2);
    close(j);
    alarm(0);
    c.close_ms = static_cast<double>(now_us() - closing) / 1e3;
}

// A full 250 kbit/s bus: 29-bit frames of 8 bytes, about 135 bits each with stuffing.
constexpr std::int64_t TP_BUS_FRAME_NS = 1000000000 / 1850;

void sleep_until_ns(std::int64_t when)
{
    const timespec ts{static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// A TP frame from us to the node, its data all 0xFF.
can_frame tp_frame(std::uint32_t pf, std::uint8_t node)
{
    can_frame f{};
    f.can_id = (std::uint32_t{TRANSPORT_LOAD_PRIORITY} << 26 | pf << 16 | std::uint32_t{node} << 8 |
                TP_PEER_ADDRESS) |
               CAN_EFF_FLAG;
    f.len = 8;
    std::memset(f.data, 0xFF, sizeof f.data);
    return f;
}

void write_cm(int raw, std::uint8_t node, const std::uint8_t (&d)[8])
{
    can_frame f = tp_frame(TP_CM_PF, node);
    std::memcpy(f.data, d, sizeof d);
    if (write(raw, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        err(1, "write");
}

// The peer as a real bus would carry it: RTS/CTS by hand on the raw socket, every frame of
// ours one frame time of a full 250 kbit/s bus after the last (after a late wake-up the
// packets due go in one sendmmsg, as in send), each message started once the last has ended. The
// node's CTS decides how many packets go in a window; a hold (CTS of 0) just waits for the next
// CTS.
void tpload_bus(int raw, std::uint8_t node, TpCounts &c)
{
    static SendBatch b;
    std::int64_t due = now_ns();
    while (stop_signalled == 0) {
        sleep_until_ns(due);
        if (stop_signalled != 0)
            break;
        const std::uint8_t packets = TP_LOAD_BYTES / 7;
        write_cm(raw, node,
                 {CM_RTS, static_cast<std::uint8_t>(TP_LOAD_BYTES & 0xFF),
                  static_cast<std::uint8_t>(TP_LOAD_BYTES >> 8), packets, 0xFF, 0x00, 0xEF, 0x00});
        due += TP_BUS_FRAME_NS;
        c.sent++;
        bool ended = false;
        can_frame f{};
        while (!ended && next_cm(raw, now_us() + TP_STALL_US, f)) {
            if (sa_of(f.can_id) != node)
                continue;
            if (f.data[0] == CM_EOMA) {
                c.completed++;
                ended = true;
            } else if (f.data[0] == CM_ABORT) {
                count_node_abort(c, f.data[1]);
                ended = true;
            } else if (f.data[0] == CM_CTS && f.data[1] > 0) {
                due = std::max(due, now_ns());
                const unsigned last = std::min<unsigned>(packets, f.data[2] + f.data[1] - 1u);
                for (unsigned seq = f.data[2]; seq >= 1 && seq <= last && stop_signalled == 0;) {
                    sleep_until_ns(due);
                    // Every packet due by now, in one sendmmsg.
                    const std::int64_t now = now_ns();
                    unsigned n = 0;
                    for (; seq <= last && n < SEND_BATCH && due <= now; seq++, n++) {
                        b.frames[n] = tp_frame(TP_DT_PF, node);
                        b.frames[n].data[0] = static_cast<std::uint8_t>(seq);
                        for (unsigned k = 1; k < 8; k++)
                            b.frames[n].data[k] = static_cast<std::uint8_t>((seq - 1) * 7 + k - 1);
                        due += TP_BUS_FRAME_NS;
                    }
                    send_frames(raw, b, n);
                }
            }
        }
        if (!ended && stop_signalled == 0) {
            c.stalled++;
            // Our Abort (timeout) frees the node's session for the next message.
            write_cm(raw, node, {CM_ABORT, 3, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
            c.peer_aborts++;
        }
        due = std::max(due, now_ns());
    }
}

// 1785-byte messages to the node until SIGINT, by the kernel's stack (MODE kernel) or paced
// as a 250 kbit/s bus (MODE bus). A message ends at the node's EOMA or an Abort either way,
// seen on a raw socket of our own, or stalls after 3 s without either.
int tpload(const char *iface, const std::string &mode, const char *name)
{
    if (mode != "kernel" && mode != "bus")
        errx(2, "tpload: MODE is kernel or bus, not %s", mode.c_str());
    struct sigaction on_stop {};
    on_stop.sa_handler = on_stop_signal; // no SA_RESTART: a blocked call returns at once
    sigaction(SIGINT, &on_stop, nullptr);
    sigaction(SIGTERM, &on_stop, nullptr);
    const int raw = open_bound(iface);
    const int node = node_address_from(raw);
    if (node < 0)
        errx(1, "no Lighting Data on %s: no node to send to", iface);
    const auto addr = static_cast<std::uint8_t>(node);
    // Only TP.CM between the node and us from here on.
    can_filter cm[2] = {
        {(TP_CM_PF << 16 | std::uint32_t{TP_PEER_ADDRESS} << 8 | addr) | CAN_EFF_FLAG,
         0x00FFFFFF | CAN_EFF_FLAG},
        {(TP_CM_PF << 16 | std::uint32_t{addr} << 8 | TP_PEER_ADDRESS) | CAN_EFF_FLAG,
         0x00FFFFFF | CAN_EFF_FLAG}};
    if (setsockopt(raw, SOL_CAN_RAW, CAN_RAW_FILTER, cm, sizeof cm) < 0)
        err(1, "setsockopt");
    can_frame f{};
    while (recv(raw, &f, sizeof f, MSG_DONTWAIT) > 0) {
    }
    TpCounts c{};
    const std::int64_t start = now_us();
    if (mode == "kernel")
        tpload_kernel(iface, raw, addr, c);
    else
        tpload_bus(raw, addr, c);
    std::printf("%s_node_address=%d\n%s_sent=%ld\n%s_completed=%ld\n%s_node_aborts=%ld\n"
                "%s_peer_aborts=%ld\n%s_stalled=%ld\n%s_busy=%ld\n%s_seconds=%.3f\n",
                name, node, name, c.sent, name, c.completed, name, c.node_aborts, name,
                c.peer_aborts, name, c.stalled, name, c.busy, name,
                static_cast<double>(now_us() - start) / 1e6);
    if (mode == "kernel")
        std::printf("%s_close_ms=%.1f\n", name, c.close_ms);
    std::printf("%s_failed=%ld\n%s_first_error=%s\n%s_node_abort_reasons=", name, c.failed, name,
                c.failed > 0 ? std::strerror(c.first_errno) : "none", name);
    for (long i = 0; i < std::min(c.node_aborts, 8L); i++)
        std::printf("%s%u", i > 0 ? " " : "", c.reasons[i]);
    std::printf("\n");
    close(raw);
    return 0;
}

// From a `candump -t a` log of a transport phase: the Lighting Data intervals and what went
// by the transport protocol between the node (the source of Lighting Data) and the others.
int tpdump(const char *path, const char *name)
{
    std::ifstream in(path);
    if (!in)
        err(1, "%s", path);
    std::vector<double> lighting;
    int node = -1;
    long rts_full = 0, rts_other = 0, cts = 0, eoma = 0, node_aborts = 0, peer_aborts = 0;
    long dt_to_node = 0, dm1_bam = 0, node_dt = 0, other_cm = 0;
    double first = 0, last = 0;
    // The node's answers: RTS to its CTS, the last packet of a message to its EOMA.
    std::vector<double> cts_delay, eoma_delay;
    double rts_at = 0, last_packet_at = 0;
    std::string line;
    CandumpLine f{};
    while (std::getline(in, line)) {
        if (!candump_line(line, f))
            continue;
        const double t = f.t;
        if (first == 0)
            first = t;
        last = t;
        const canid_t can_id = f.id;
        const std::uint8_t *d = f.data;
        const std::size_t n = f.len;
        if ((can_id & ~canid_t{0xFF}) == LIGHTING_DATA_MASKED && n == 8) {
            lighting.push_back(t);
            node = sa_of(can_id);
            continue;
        }
        const bool from_node = node >= 0 && sa_of(can_id) == node;
        const bool to_node = node >= 0 && ps_of(can_id) == node;
        if (pf_of(can_id) == TP_DT_PF) {
            dt_to_node += to_node;
            node_dt += from_node;
            if (to_node && d[0] == TP_LOAD_BYTES / 7)
                last_packet_at = t;
            continue;
        }
        if (pf_of(can_id) != TP_CM_PF || n < 8)
            continue;
        const std::uint16_t size = static_cast<std::uint16_t>(d[1] | d[2] << 8);
        if (from_node && d[0] == CM_BAM && cm_pgn(d) == DM1_PGN)
            dm1_bam++;
        else if (from_node && d[0] == CM_CTS) {
            cts++;
            if (rts_at > 0)
                cts_delay.push_back((t - rts_at) * 1000.0);
            rts_at = 0;
        } else if (from_node && d[0] == CM_EOMA) {
            eoma++;
            if (last_packet_at > 0)
                eoma_delay.push_back((t - last_packet_at) * 1000.0);
            last_packet_at = 0;
        } else if (from_node && d[0] == CM_ABORT)
            node_aborts++;
        else if (to_node && d[0] == CM_RTS) {
            (size == TP_LOAD_BYTES ? rts_full : rts_other)++;
            rts_at = t;
        } else if (to_node && d[0] == CM_ABORT)
            peer_aborts++;
        else
            other_cm++;
    }
    print_stats((std::string(name) + "_lighting_interval").c_str(),
                stats_of(intervals_ms(lighting)));
    print_stats((std::string(name) + "_cts_delay").c_str(), stats_of(cts_delay));
    print_stats((std::string(name) + "_eoma_delay").c_str(), stats_of(eoma_delay));
    std::printf("%s_bus_seconds=%.3f\n%s_bus_rts_1785=%ld\n%s_bus_rts_other=%ld\n"
                "%s_bus_cts=%ld\n%s_bus_eoma=%ld\n%s_bus_node_aborts=%ld\n"
                "%s_bus_peer_aborts=%ld\n%s_bus_dt_to_node=%ld\n%s_bus_dm1_bam=%ld\n"
                "%s_bus_node_dt=%ld\n%s_bus_other_cm=%ld\n",
                name, last - first, name, rts_full, name, rts_other, name, cts, name, eoma, name,
                node_aborts, name, peer_aborts, name, dt_to_node, name, dm1_bam, name, node_dt,
                name, other_cm);
    return 0;
}

// ---- soak -------------------------------------------------------------------------------
//
// A full 250 kbit/s bus for a long run: mixed traffic in which every frame carries its index,
// so that the frame log tells which frames it holds. Frame i is due at start + i / RATE; in
// each 100 ms block of RATE / 10 frames the first is CCVS, the second OEL, every fifth block's
// third a Request, the rest other PGNs. The lights switch turns every 5 s, the OEL signal code
// steps through 0, 1, 2, 14, 15 every 3 s, the speed is 0 and 1 by turns for 20 s each.

constexpr canid_t SOAK_OEL_ID = 0x18FDCC21;
constexpr canid_t SOAK_FILLER_IDS[] = {0x0CF00400, 0x18FEEE00, 0x18FEF203, 0x18FF120B};
// Requests from rivals: Address Claimed to all (answered with our claim), Lighting Data to us
// (answered), CCVS to us (a NACK), Address Claimed to another node (ignored).
constexpr canid_t SOAK_LD_REQUEST_ID = 0x18EA7F32;
struct SoakRequest {
    canid_t id;
    std::uint32_t pgn;
};
constexpr SoakRequest SOAK_REQUESTS[] = {
    {0x18EAFF31, 0xEE00}, {SOAK_LD_REQUEST_ID, 0xFE40}, {0x18EA7F31, 0xFEF1}, {0x18EA4031, 0xEE00}};
constexpr std::uint8_t SOAK_SIGNAL_CODES[] = {0, 1, 2, 14, 15};

bool soak_is_ccvs(canid_t id)
{
    return id == CCVS_ID;
}

// Whether `id` (without flags) is one the soak sends.
bool soak_sends(canid_t id)
{
    if (id == CCVS_ID || id == SOAK_OEL_ID)
        return true;
    for (const canid_t f : SOAK_FILLER_IDS)
        if (id == f)
            return true;
    for (const SoakRequest &r : SOAK_REQUESTS)
        if (id == r.id)
            return true;
    return false;
}

// The index goes into bytes the node does not read: CCVS 0, 1, 5 and 6 (speed and lights
// switch are in 2 to 4), the others 4 to 7.
void soak_put_index(can_frame &f, std::uint32_t i)
{
    const canid_t id = f.can_id & CAN_EFF_MASK;
    const int at[4] = {soak_is_ccvs(id) ? 0 : 4, soak_is_ccvs(id) ? 1 : 5, soak_is_ccvs(id) ? 5 : 6,
                       soak_is_ccvs(id) ? 6 : 7};
    for (int k = 0; k < 4; k++)
        f.data[at[k]] = static_cast<std::uint8_t>(i >> (8 * k));
}

std::uint32_t soak_index(canid_t id, const std::uint8_t data[8])
{
    const int at[4] = {soak_is_ccvs(id) ? 0 : 4, soak_is_ccvs(id) ? 1 : 5, soak_is_ccvs(id) ? 5 : 6,
                       soak_is_ccvs(id) ? 6 : 7};
    std::uint32_t i = 0;
    for (int k = 0; k < 4; k++)
        i |= std::uint32_t{data[at[k]]} << (8 * k);
    return i;
}

struct SoakState {
    bool lights;
    std::uint8_t code;
    bool moving;
};

SoakState soak_state(long block)
{
    return {(block / 50) % 2 == 1, SOAK_SIGNAL_CODES[(block / 30) % 5], (block / 200) % 2 == 1};
}

// Frame `i` of the soak at `per_block` frames per 100 ms.
can_frame soak_frame(long i, long per_block)
{
    const long block = i / per_block, slot = i % per_block;
    const SoakState st = soak_state(block);
    can_frame f{};
    f.len = 8;
    if (slot == 0) {
        f.can_id = CCVS_ID;
        f.data[2] = st.moving ? 1 : 0;
        f.data[4] = st.lights ? LIGHTS_ON : 0;
    } else if (slot == 1) {
        f.can_id = SOAK_OEL_ID;
        f.data[1] = static_cast<std::uint8_t>(st.code << 4);
    } else if (slot == 2 && block % 5 == 0) {
        const SoakRequest &r = SOAK_REQUESTS[(block / 5) % 4];
        f.can_id = r.id;
        f.data[0] = static_cast<std::uint8_t>(r.pgn);
        f.data[1] = static_cast<std::uint8_t>(r.pgn >> 8);
        f.data[2] = static_cast<std::uint8_t>(r.pgn >> 16);
    } else {
        f.can_id = SOAK_FILLER_IDS[slot % 4];
        f.data[0] = 0x5A;
        f.data[1] = static_cast<std::uint8_t>(slot);
    }
    soak_put_index(f, static_cast<std::uint32_t>(i));
    f.can_id |= CAN_EFF_FLAG;
    return f;
}

// Whether frame `i` changes what LED1 may show (the lights switch or the signal code).
bool soak_changes_led1(long i, long per_block)
{
    const long block = i / per_block, slot = i % per_block;
    if (block == 0 || slot > 1)
        return block == 0 && slot <= 1;
    const SoakState now = soak_state(block), before = soak_state(block - 1);
    return slot == 0 ? now.lights != before.lights : now.code != before.code;
}

// Intervals in ms with the second (since the start) each ended at.
struct Timed {
    double at_s, ms;
};

void print_timed(const char *name, const std::vector<Timed> &v, double seconds)
{
    std::vector<double> all;
    for (const Timed &t : v)
        all.push_back(t.ms);
    print_stats(name, stats_of(all));
    // Per minute, to show drift.
    for (int m = 0; m * 60.0 < seconds; m++) {
        std::vector<double> in;
        for (const Timed &t : v)
            if (t.at_s >= m * 60.0 && t.at_s < (m + 1) * 60.0)
                in.push_back(t.ms);
        const Stats s = stats_of(in);
        std::printf("%s_minute_%d=%zu %.3f %.3f %.3f\n", name, m, s.n, s.min, s.median, s.max);
    }
    // Per 10-minute slice, to show it over a long run.
    for (int sl = 0; sl * 600.0 < seconds; sl++) {
        std::vector<double> in;
        for (const Timed &t : v)
            if (t.at_s >= sl * 600.0 && t.at_s < (sl + 1) * 600.0)
                in.push_back(t.ms);
        const Stats s = stats_of(in);
        std::printf("%s_slice_%d=%zu %.3f %.3f %.3f\n", name, sl, s.n, s.min, s.median, s.max);
    }
    // A histogram in bins of 0.25 ms (the bin's lower edge).
    std::map<long, long> bins;
    for (const Timed &t : v)
        bins[static_cast<long>(std::floor(t.ms * 4))]++;
    for (const auto &[bin, n] : bins)
        std::printf("%s_hist_%ld=%.2f %ld\n", name, bin, static_cast<double>(bin) / 4, n);
}

// The soak's sender and watchers in one loop: it sends the frames due, and between sends it
// watches LED1's duty file (inotify), the node's Lighting Data (kernel receive stamps; the
// Request for it shares the socket, so that the answer it draws is told from the periodic
// ones) and the whole bus on a socket that counts what the kernel dropped (SO_RXQ_OVFL).
// PROGRESS gets the count of frames sent every second.
constexpr std::int64_t SOAK_ANSWER_WINDOW_NS = 30000000;

int soak(const char *iface, const char *duty, double rate, int seconds, const char *progress)
{
    const int tx = open_bound(iface);
    const can_filter ld_filters[2] = {
        {LIGHTING_DATA_MASKED | CAN_EFF_FLAG, 0x00FFFF00 | CAN_EFF_FLAG},
        {SOAK_LD_REQUEST_ID | CAN_EFF_FLAG, CAN_EFF_MASK | CAN_EFF_FLAG}};
    const int ld = open_filtered(iface, ld_filters, 2);
    const int all = open_bound(iface);
    const int on = 1;
    if (setsockopt(ld, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0 ||
        setsockopt(all, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) < 0)
        err(1, "setsockopt");
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, duty, IN_MODIFY) < 0)
        err(1, "inotify %s", duty);
    const int duty_fd = open(duty, O_RDONLY);
    const int progress_fd = open(progress, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (duty_fd < 0 || progress_fd < 0)
        err(1, "%s, %s", duty, progress);

    const long per_block = std::max(4L, std::lround(rate / 10));
    const long count = std::lround(rate * seconds);
    static SendBatch out;
    static FrameBatch bus; // with room for the socket's drop counter
    frame_batch_init(bus);
    std::uint32_t drops = 0;
    long bus_frames = 0, ld_answers = 0, led1_reads = 0;
    int ld_short = 0; // intervals under 100 ms printed
    std::int64_t request_at = 0, last_ld = 0;
    std::vector<Timed> ld_intervals, blink;
    std::vector<std::uint32_t> drops_by_minute; // the kernel's count at the end of each minute
    std::vector<long> sent_by_minute;           // frames sent by then
    std::vector<double> changes_s, commands_s;  // LED1 changes; frames that change LED1's rules
    std::string last_text;
    const std::int64_t start = now_ns();
    const std::int64_t start_real = realtime_ns();
    std::int64_t next_progress = start;
    long sent = 0;
    while (sent < count) {
        const std::int64_t t = now_ns();
        long due = std::min<long>(
            count, static_cast<long>(static_cast<double>(t - start) * rate / 1e9) + 1);
        while (sent < due) {
            const unsigned n = static_cast<unsigned>(std::min<long>(SEND_BATCH, due - sent));
            for (unsigned k = 0; k < n; k++) {
                out.frames[k] = soak_frame(sent + k, per_block);
                out.vectors[k] = {&out.frames[k], sizeof out.frames[k]};
                out.messages[k] = {};
                out.messages[k].msg_hdr.msg_iov = &out.vectors[k];
                out.messages[k].msg_hdr.msg_iovlen = 1;
                if (soak_changes_led1(sent + k, per_block))
                    commands_s.push_back(static_cast<double>(now_ns() - start) / 1e9);
            }
            unsigned done = 0;
            while (done < n) {
                const int r = sendmmsg(tx, out.messages + done, n - done, 0);
                if (r > 0) {
                    done += static_cast<unsigned>(r);
                } else if (r < 0 && errno == ENOBUFS) { // a full queue is waited out
                    const timespec pause{0, 100000};
                    nanosleep(&pause, nullptr);
                } else if (r < 0 && errno != EINTR) {
                    err(1, "sendmmsg");
                }
            }
            sent += n;
        }
        if (t - start >= static_cast<std::int64_t>(drops_by_minute.size() + 1) * 60000000000) {
            drops_by_minute.push_back(drops);
            sent_by_minute.push_back(sent);
        }
        if (t >= next_progress) {
            char text[32];
            const int len = std::snprintf(text, sizeof text, "%ld\n", sent);
            (void)!pwrite(progress_fd, text, static_cast<std::size_t>(len), 0);
            next_progress += 1000000000;
        }
        const std::int64_t next_due =
            start + static_cast<std::int64_t>(static_cast<double>(sent) * 1e9 / rate);
        const std::int64_t wait = std::max<std::int64_t>(0, next_due - now_ns());
        const timespec timeout{static_cast<time_t>(wait / 1000000000),
                               static_cast<long>(wait % 1000000000)};
        pollfd p[3] = {{in, POLLIN, 0}, {ld, POLLIN, 0}, {all, POLLIN, 0}};
        if (ppoll(p, 3, &timeout, nullptr) <= 0)
            continue;
        if (p[0].revents & POLLIN) {
            const double when = static_cast<double>(now_ns() - start) / 1e9;
            char events[4096];
            while (read(in, events, sizeof events) > 0) {
            }
            char text[16] = {};
            led1_reads++;
            if (pread(duty_fd, text, sizeof text - 1, 0) > 0) {
                const std::string now_text(text);
                if (!last_text.empty() && now_text != last_text)
                    changes_s.push_back(when);
                last_text = now_text;
            }
        }
        if (p[1].revents & POLLIN) {
            for (;;) {
                can_frame f{};
                iovec v{&f, sizeof f};
                char control[CMSG_SPACE(sizeof(timespec))];
                msghdr m{};
                m.msg_iov = &v;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                if (recvmsg(ld, &m, MSG_DONTWAIT) < 0)
                    break;
                const std::int64_t s = stamp_ns(m);
                // The answer to a Request goes out outside the pacing, and a paced frame may
                // come between the Request and its answer: every frame of the window after a
                // Request is left out, and so is every interval across one.
                if ((f.can_id & CAN_EFF_MASK) == SOAK_LD_REQUEST_ID) {
                    request_at = s;
                    last_ld = 0;
                    continue;
                }
                if (request_at != 0 && s - request_at < SOAK_ANSWER_WINDOW_NS) {
                    ld_answers++;
                    continue;
                }
                if (last_ld != 0) {
                    const double interval = static_cast<double>(s - last_ld) / 1e6;
                    ld_intervals.push_back({static_cast<double>(s - start_real) / 1e9, interval});
                    // Under 100 ms is no pacing of the node's: where it lies beside the
                    // Requests tells a late answer (the VM held up) from a pacing fault.
                    if (interval < 100.0 && ld_short < 10)
                        std::printf(
                            "soak_ld_short_%d=%.3f ms at %.1f s, its frames %.1f and %.1f ms "
                            "after the last Request\n",
                            ld_short++, interval, static_cast<double>(s - start_real) / 1e9,
                            static_cast<double>(last_ld - request_at) / 1e6,
                            static_cast<double>(s - request_at) / 1e6);
                }
                last_ld = s;
            }
        }
        if (p[2].revents & POLLIN) {
            const int n = can_receive_batch(all, bus);
            if (n > 0)
                (void)frame_batch_drop_counter(bus, n, drops);
            bus_frames += std::max(n, 0);
        }
    }
    const double elapsed_s = static_cast<double>(now_ns() - start) / 1e9;
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%ld\n", sent);
    (void)!pwrite(progress_fd, text, static_cast<std::size_t>(len), 0);

    // A blink half-period: two LED1 changes with no change of its rules from 20 ms before the
    // first to the second (a command may act a pass after it was sent).
    std::size_t c = 0;
    for (std::size_t k = 1; k < changes_s.size(); k++) {
        while (c < commands_s.size() && commands_s[c] < changes_s[k - 1] - 0.020)
            c++;
        if (c < commands_s.size() && commands_s[c] <= changes_s[k])
            continue;
        blink.push_back({changes_s[k], (changes_s[k] - changes_s[k - 1]) * 1000.0});
    }
    long sent_by_kind[3] = {}; // CCVS and OEL, Requests, the rest
    for (long i = 0; i < sent; i++) {
        const long slot = i % per_block;
        sent_by_kind[slot <= 1 ? 0 : (slot == 2 && (i / per_block) % 5 == 0) ? 1 : 2]++;
    }
    std::printf("soak_sent=%ld\nsoak_seconds=%.1f\nsoak_rate=%.0f\n", sent, elapsed_s, rate);
    std::printf("soak_sent_commands=%ld\nsoak_sent_requests=%ld\nsoak_sent_other=%ld\n",
                sent_by_kind[0], sent_by_kind[1], sent_by_kind[2]);
    std::printf("soak_bus_received=%ld\nsoak_bus_drops=%u\n", bus_frames, drops);
    for (std::size_t m = 0; m < drops_by_minute.size(); m++)
        std::printf("soak_bus_drops_minute_%zu=%u %ld\n", m + 1, drops_by_minute[m],
                    sent_by_minute[m]);
    std::printf("soak_led1_changes=%zu\nsoak_led1_reads=%ld\nsoak_ld_answers=%ld\n",
                changes_s.size(), led1_reads, ld_answers);
    print_timed("soak_ld", ld_intervals, elapsed_s);
    print_timed("soak_blink", blink, elapsed_s);
    return 0;
}

// Which soak frames a frame log holds. One bit per frame index; a frame logged twice counts
// once more in `twice`.
struct SoakLog {
    std::vector<bool> seen;
    long entries = 0, soak_entries = 0, foreign = 0, twice = 0, files = 0;
    std::uint32_t first = UINT32_MAX, last = 0;
    std::string carry; // a line not yet whole
};

void soak_log_line(SoakLog &s, const std::string &line)
{
    unsigned id = 0;
    char hex[17] = {};
    if (std::sscanf(line.c_str(), " [CAN]: ID:%8x DATA:%16s", &id, hex) != 2)
        return;
    s.entries++;
    std::uint8_t data[8] = {};
    for (int k = 0; k < 8; k++) {
        const char pair[3] = {hex[2 * k], hex[2 * k + 1], 0};
        data[k] = static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16));
    }
    if (!soak_sends(id)) {
        s.foreign++;
        return;
    }
    const std::uint32_t i = soak_index(id, data);
    s.soak_entries++;
    if (i >= s.seen.size())
        s.seen.resize(std::max<std::size_t>(i + 1, s.seen.size() * 2), false);
    if (s.seen[i])
        s.twice++;
    s.seen[i] = true;
    s.first = std::min(s.first, i);
    s.last = std::max(s.last, i);
}

void soak_log_bytes(SoakLog &s, const char *bytes, std::size_t n)
{
    for (std::size_t k = 0; k < n; k++) {
        if (bytes[k] != '\n') {
            s.carry += bytes[k];
            continue;
        }
        soak_log_line(s, s.carry);
        s.carry.clear();
    }
}

// Reads `fd` to its end; false when nothing came.
bool soak_log_drain(SoakLog &s, int fd)
{
    static char buffer[65536];
    bool any = false;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return any;
        soak_log_bytes(s, buffer, static_cast<std::size_t>(n));
        any = true;
    }
}

void soak_log_print(const SoakLog &s, const char *name, long sent)
{
    // Frames missing between the first and the last index present, and after the last.
    long inside = 0;
    for (std::uint32_t i = s.first; s.first != UINT32_MAX && i <= s.last; i++)
        if (!s.seen[i])
            inside++;
    std::printf("%s_files=%ld\n%s_entries=%ld\n%s_soak_entries=%ld\n%s_foreign=%ld\n", name,
                s.files, name, s.entries, name, s.soak_entries, name, s.foreign);
    // Where they are: the first gaps, as index ranges (the sender's clock turns them into time).
    int gaps = 0;
    for (std::uint32_t i = s.first; s.first != UINT32_MAX && i <= s.last && gaps < 60; i++) {
        if (s.seen[i])
            continue;
        std::uint32_t end = i;
        while (end + 1 <= s.last && !s.seen[end + 1])
            end++;
        std::printf("%s_gap_%d=%u %u\n", name, gaps++, i, end);
        i = end;
    }
    std::printf("%s_first=%ld\n%s_last=%ld\n%s_missing_inside=%ld\n%s_twice=%ld\n", name,
                s.first == UINT32_MAX ? -1L : static_cast<long>(s.first), name,
                static_cast<long>(s.last), name, inside, name, s.twice);
    if (sent >= 0)
        std::printf("%s_missing_after=%ld\n", name, sent - 1 - static_cast<long>(s.last));
}

volatile sig_atomic_t soakfollow_stop = 0;

void soakfollow_on_signal(int)
{
    soakfollow_stop = 1;
}

// Follows the frame log from the node's start until SIGINT, across every turn: the file it
// reads is moved to .1 and a new one started, so when LOG names another file, the old one is
// read to its end and the new one opened. So every entry of the run is counted, not only those
// of the last two files.
int soakfollow(const char *path)
{
    struct sigaction on_stop {};
    on_stop.sa_handler = soakfollow_on_signal;
    sigaction(SIGINT, &on_stop, nullptr);
    SoakLog s;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        err(1, "%s", path);
    s.files = 1;
    for (;;) {
        const bool stopping = soakfollow_stop != 0;
        const bool any = soak_log_drain(s, fd);
        struct stat here {
        }, there{};
        if (fstat(fd, &here) == 0 && stat(path, &there) == 0 && here.st_ino != there.st_ino) {
            soak_log_drain(s, fd); // what was written before the turn
            close(fd);
            fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                err(1, "%s", path);
            s.files++;
            continue;
        }
        if (stopping)
            break;
        if (!any) {
            const timespec pause{0, 100000000};
            nanosleep(&pause, nullptr);
        }
    }
    soak_log_print(s, "soak_follow", -1);
    return 0;
}

// The last two files at the end: LOG.1, then LOG.
int soakcheck(const char *path, long sent)
{
    SoakLog s;
    for (const std::string &p : {std::string(path) + ".1", std::string(path)}) {
        const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        s.files++;
        soak_log_drain(s, fd);
        close(fd);
    }
    soak_log_print(s, "soak_files", sent);
    return 0;
}

// ---- report -------------------------------------------------------------------------------
//
// RESULTS holds the key=value lines of several VM runs, each key behind its run's tag
// ("t3.ingest_2000_sent=100000"), and machine=, the host's description.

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

bool has(const std::string &key)
{
    return results.count(key) != 0;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The words of a list-valued key; none when the run did not give it.
std::vector<std::string> list_of(const std::string &key)
{
    return has(key) ? words_of(str(key)) : std::vector<std::string>{};
}

// The runs in the order bench/run made them.
std::vector<std::string> run_tags()
{
    return list_of("runs");
}

std::string describe(const std::string &t)
{
    return t + ": " + str(t + ".vm_arch") + ", " + str(t + ".vm_nproc") + " vCPU(s), clocksource " +
           str(t + ".vm_clocksource") + ", " + str(t + ".placement");
}

void interval_row(const char *label, const std::string &key)
{
    std::printf("  %-30s %6.0f %9.2f %9.2f %9.2f %9.2f\n", label, num(key + "_n"),
                num(key + "_min"), num(key + "_median"), num(key + "_p99"), num(key + "_max"));
}

// One ingest run: the program in the node's place (the node, or the log floor) beside candump.
struct Ingest {
    double sent, per_s, lost, cd_lost, us, cd_us; // lost and us: the program's
};

// The figures under `prefix` (TAG.ingest_RUN_ or TAG.floor_RUN_), `who` naming the program's keys.
Ingest ingest_figures(const std::string &prefix, const char *who)
{
    Ingest r{};
    r.sent = num(prefix + "sent");
    r.per_s = r.sent / (num(prefix + "elapsed_ns") / 1e9);
    r.lost = r.sent - num(prefix + who + "_logged");
    r.cd_lost = r.sent - num(prefix + "candump_logged");
    r.us = num(prefix + who + "_ns") / 1e3 / r.sent;
    r.cd_us = num(prefix + "candump_ns") / 1e3 / r.sent;
    return r;
}

Ingest ingest_of(const std::string &t, const std::string &run)
{
    return ingest_figures(t + ".ingest_" + run + "_", "node");
}

Ingest floor_of(const std::string &t, const std::string &run)
{
    return ingest_figures(t + ".floor_" + run + "_", "floor");
}

// Goals: each printed with its figures, "met" or "NOT MET".
int goals_missed = 0;

void goal(bool met, const std::string &what)
{
    if (!met)
        goals_missed++;
    std::printf("  %-8s %s\n", met ? "met" : "NOT MET", what.c_str());
}

std::string fmt(const char *format, double a, double b = 0, double c = 0, double d = 0)
{
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

// ---- the soak's report

// The numbers of a value of several words ("12 1.5 3").
std::vector<double> nums_of(const std::string &key)
{
    std::vector<double> out;
    for (const std::string &w : list_of(key))
        out.push_back(std::strtod(w.c_str(), nullptr));
    return out;
}

// The minute samples: seconds since the start, frames sent, node CPU ns, VmRSS, VmHWM, the
// follower's CPU ns; the last one taken after the sender ended.
std::vector<std::vector<double>> soak_samples(const std::string &t)
{
    std::vector<std::vector<double>> out;
    for (int m = 0; has(t + ".soak_sample_" + std::to_string(m)); m++)
        out.push_back(nums_of(t + ".soak_sample_" + std::to_string(m)));
    if (has(t + ".soak_sample_end"))
        out.push_back(nums_of(t + ".soak_sample_end"));
    return out;
}

// CPU per frame of the node over 10-minute slices of the samples (the last one may be shorter).
struct SoakSlice {
    double from_min, to_min, us_per_frame;
    double follower_us; // the log follower's CPU per frame over the same slice
};

std::vector<SoakSlice> soak_slices(const std::vector<std::vector<double>> &samples)
{
    std::vector<SoakSlice> out;
    for (std::size_t a = 0; a + 1 < samples.size(); a += 10) {
        const std::size_t b = std::min(a + 10, samples.size() - 1);
        // A last slice of a minute or less after full ones joins the one before.
        const std::vector<double> &x = samples[a], &y = samples[b];
        if (x.size() < 3 || y.size() < 3 || y[1] <= x[1])
            continue;
        const double frames = y[1] - x[1];
        out.push_back({x[0] / 60e3, y[0] / 60e3, (y[2] - x[2]) / 1e3 / frames,
                       x.size() >= 6 && y.size() >= 6 ? (y[5] - x[5]) / 1e3 / frames : NAN});
    }
    return out;
}

void soak_timed_row(const char *label, const std::string &key)
{
    std::printf("  %-34s %8.0f %9.2f %9.2f %9.2f %9.2f\n", label, num(key + "_n"),
                num(key + "_min"), num(key + "_median"), num(key + "_p99"), num(key + "_max"));
}

// The range of the slice medians of a timed series: its drift over the run.
std::pair<double, double> soak_median_range(const std::string &key)
{
    double lo = INFINITY, hi = -INFINITY;
    for (int sl = 0; has(key + "_slice_" + std::to_string(sl)); sl++) {
        const std::vector<double> v = nums_of(key + "_slice_" + std::to_string(sl));
        if (v.size() == 4 && v[0] > 0) {
            lo = std::min(lo, v[2]);
            hi = std::max(hi, v[2]);
        }
    }
    return {lo, hi};
}

void report_soak(const std::string &t)
{
    const double sent = num(t + ".soak_sent");
    std::printf("Soak, %s: %.0f frames/s of mixed traffic for %.0f s (%s)\n", t.c_str(),
                num(t + ".soak_rate"), num(t + ".soak_seconds"),
                str(t + ".soak_placement").c_str());
    std::printf("  sent %.0f frames: %.0f CCVS and OEL, %.0f Requests, %.0f of other PGNs\n", sent,
                num(t + ".soak_sent_commands"), num(t + ".soak_sent_requests"),
                num(t + ".soak_sent_other"));
    std::printf("  frame log followed across every turn: %.0f files, %.0f soak entries, %.0f "
                "missing, %.0f twice, %.0f other entries\n",
                num(t + ".soak_follow_files"), num(t + ".soak_follow_soak_entries"),
                sent - num(t + ".soak_follow_soak_entries") + num(t + ".soak_follow_twice"),
                num(t + ".soak_follow_twice"), num(t + ".soak_follow_foreign"));
    std::printf("  the last two files at the end: frames %.0f to %.0f, %.0f missing between "
                "them, %.0f after the last\n",
                num(t + ".soak_files_first"), num(t + ".soak_files_last"),
                num(t + ".soak_files_missing_inside"), num(t + ".soak_files_missing_after"));
    // Frame i was due at i / rate seconds after the start.
    const double rate = num(t + ".soak_rate");
    for (int g = 0; has(t + ".soak_follow_gap_" + std::to_string(g)); g++) {
        const std::vector<double> v = nums_of(t + ".soak_follow_gap_" + std::to_string(g));
        if (v.size() < 2)
            continue;
        const int minute = static_cast<int>(v[0] / rate / 60);
        const std::vector<double> ld = nums_of(t + ".soak_ld_minute_" + std::to_string(minute));
        std::printf("    gap: frames %.0f to %.0f (%.0f), due at %.1f min; the longest Lighting "
                    "Data interval of that minute %.1f ms\n",
                    v[0], v[1], v[1] - v[0] + 1, v[0] / rate / 60, ld.size() == 4 ? ld[3] : NAN);
    }
    std::printf("  node's standard error: %.0f turns of the log, %.0f lines of loss; exit status "
                "%.0f\n",
                num(t + ".soak_turns"), num(t + ".soak_loss_lines"), num(t + ".node_exit"));
    std::printf("  a socket beside the node (SO_RXQ_OVFL): %.0f frames received, %.0f dropped by "
                "the kernel\n",
                num(t + ".soak_bus_received"), num(t + ".soak_bus_drops"));
    std::printf("  %-8s %9s %10s %9s %9s\n", "minute", "sent", "us/frame", "VmRSS kB", "VmHWM kB");
    const std::vector<std::vector<double>> samples = soak_samples(t);
    for (std::size_t k = 0; k < samples.size(); k++) {
        const std::vector<double> &x = samples[k];
        if (x.size() < 5)
            continue;
        double us = NAN;
        if (k > 0 && samples[k - 1].size() >= 3 && x[1] > samples[k - 1][1])
            us = (x[2] - samples[k - 1][2]) / 1e3 / (x[1] - samples[k - 1][1]);
        std::printf("  %-8.1f %9.0f %10.2f %9.0f %9.0f\n", x[0] / 60e3, x[1], us, x[3], x[4]);
    }
    // The follower takes every entry the node writes, on a CPU of its own: a busy host slows
    // both alike, a node that grows costlier moves the ratio.
    std::printf("  per 10-minute slice: %-9s %10s %12s %9s\n", "minutes", "us/frame", "follower us",
                "node/fol.");
    for (const SoakSlice &s : soak_slices(samples))
        std::printf("  %20s %4.0f-%-4.0f %10.2f %12.2f %9.3f\n", "", s.from_min, s.to_min,
                    s.us_per_frame, s.follower_us, s.us_per_frame / s.follower_us);
    std::printf("  %-34s %8s %9s %9s %9s %9s\n", "ms, whole run", "n", "min", "median", "p99",
                "max");
    soak_timed_row("Lighting Data interval", t + ".soak_ld");
    soak_timed_row("blink half-period (LED1 duty file)", t + ".soak_blink");
    const auto [ld_lo, ld_hi] = soak_median_range(t + ".soak_ld");
    const auto [bl_lo, bl_hi] = soak_median_range(t + ".soak_blink");
    std::printf("  medians per 10-minute slice: Lighting Data %.2f to %.2f ms, blink %.2f to %.2f "
                "ms\n",
                ld_lo, ld_hi, bl_lo, bl_hi);
    std::printf("  (%.0f Lighting Data frames within 30 ms after a Request for it, and the "
                "intervals across a Request, left out; blink: LED1 changes with no change of its "
                "rules from 20 ms before the first)\n\n",
                num(t + ".soak_ld_answers"));
    for (int k = 0; has(t + ".soak_ld_short_" + std::to_string(k)); k++)
        std::printf("  Lighting Data interval under 100 ms: %s\n",
                    str(t + ".soak_ld_short_" + std::to_string(k)).c_str());
}

void soak_goals(const std::string &t)
{
    const double sent = num(t + ".soak_sent");
    const double follow_missing =
        sent - num(t + ".soak_follow_soak_entries") + num(t + ".soak_follow_twice");
    goal(follow_missing == 0 && num(t + ".soak_files_missing_inside") == 0 &&
             num(t + ".soak_files_missing_after") == 0 && num(t + ".soak_loss_lines") == 0,
         t +
             fmt(" soak: %.0f frames sent, %.0f missing over %.0f turns, ", sent, follow_missing,
                 num(t + ".soak_turns")) +
             fmt("the last two files %.0f missing (goal 0)",
                 num(t + ".soak_files_missing_inside") + num(t + ".soak_files_missing_after")));
    // The node says on standard error what the kernel dropped on its socket (SO_RXQ_OVFL);
    // the socket beside it, with the default queue, only shows what the bus put through.
    goal(num(t + ".soak_node_kernel_drops") == 0,
         t + fmt(" soak: %.0f frames dropped by the kernel on the node's socket, as the node "
                 "counted them (goal 0); a socket beside it with the default queue: %.0f",
                 num(t + ".soak_node_kernel_drops"), num(t + ".soak_bus_drops")));
    const std::vector<std::vector<double>> samples = soak_samples(t);
    double rss_lo = INFINITY, rss_hi = 0, hwm_first = NAN, hwm_last = NAN;
    for (std::size_t k = 1; k < samples.size(); k++) { // from the first minute on
        if (samples[k].size() < 5)
            continue;
        rss_lo = std::min(rss_lo, samples[k][3]);
        rss_hi = std::max(rss_hi, samples[k][3]);
        if (std::isnan(hwm_first))
            hwm_first = samples[k][4];
        hwm_last = samples[k][4];
    }
    goal(rss_hi == rss_lo && hwm_last == hwm_first,
         t + fmt(" soak: VmRSS %.0f to %.0f kB, VmHWM %.0f kB at minute 1, %.0f at the end (goal: "
                 "flat)",
                 rss_lo, rss_hi, hwm_first, hwm_last));
    const auto [ld_lo, ld_hi] = soak_median_range(t + ".soak_ld");
    goal(num(t + ".soak_ld_min") >= 100.0 && ld_hi - ld_lo <= 1.0,
         t + fmt(" soak: Lighting Data interval min %.2f ms (goal >= 100), slice medians %.2f to "
                 "%.2f ms (goal: within 1 ms)",
                 num(t + ".soak_ld_min"), ld_lo, ld_hi));
    const auto [bl_lo, bl_hi] = soak_median_range(t + ".soak_blink");
    goal(num(t + ".soak_blink_min") >= 100.0 && bl_hi - bl_lo <= 1.0,
         t + fmt(" soak: blink half-period min %.2f ms (goal >= 100), slice medians %.2f to %.2f "
                 "ms (goal: within 1 ms)",
                 num(t + ".soak_blink_min"), bl_lo, bl_hi));
    const std::vector<SoakSlice> slices = soak_slices(samples);
    if (!slices.empty()) {
        const double first = slices.front().us_per_frame, last = slices.back().us_per_frame;
        goal(last <= 1.10 * first,
             t + fmt(" soak: CPU per frame %.2f us in the first slice, %.2f in the last: %.2f x "
                     "(goal <= 1.10, no growth)",
                     first, last, last / first));
        const double fa = slices.front().follower_us, fb = slices.back().follower_us;
        std::printf("           over the log follower's: %.3f x in the first slice, %.3f x in the "
                    "last\n",
                    first / fa, last / fb);
    }
}

double median_of(std::vector<double> v)
{
    return stats_of(std::move(v)).median;
}

// The median over the idle windows of one figure (KEY: node_ns, yardstick_runs, ...).
double idle_median(const std::string &t, const std::string &key)
{
    std::vector<double> v;
    for (int k = 1; has(t + ".idle_" + std::to_string(k) + "_" + key); k++)
        v.push_back(num(t + ".idle_" + std::to_string(k) + "_" + key));
    return median_of(v);
}

void report_idle(const std::string &t)
{
    const int windows = static_cast<int>(num(t + ".idle_windows"));
    const double window_ns = idle_median(t, "window_ns");
    std::printf("Idle cost (%s; claimed, lamps on, hazard blinking, no other traffic), %d windows "
                "of %.1f s\n",
                t.c_str(), windows, window_ns / 1e9);
    std::printf("  %-22s %8s %8s %8s %8s %12s %12s %11s\n", "program", "CPU ms", "CPU ms", "CPU ms",
                "median", "% of a core", "x yardstick", "runs per s");
    const double yard = idle_median(t, "yardstick_ns");
    const std::pair<const char *, const char *> rows[] = {
        {"node", "lightnode"}, {"candump", "candump vcan0"}, {"yardstick", "yardstick loop"}};
    for (const auto &[key, label] : rows) {
        std::printf("  %-22s", label);
        for (int k = 1; k <= 3; k++)
            std::printf(" %8.1f", num(t + ".idle_" + std::to_string(k) + "_" + key + "_ns") / 1e6);
        const double ns = idle_median(t, std::string(key) + "_ns");
        std::printf(" %8.1f %12.3f %12.2f %11.1f\n", ns / 1e6, 100.0 * ns / window_ns, ns / yard,
                    idle_median(t, std::string(key) + "_runs") / (window_ns / 1e9));
    }
    std::printf("  (medians of the windows; runs: times scheduled in, the third field of "
                "/proc/PID/schedstat)\n\n");
}

void report_ingest(const std::string &t)
{
    std::printf("Ingest, %s: %s extended frames per run (paced sender, sendmmsg of the frames "
                "due; max: back to back)\n",
                t.c_str(), str(t + ".frames").c_str());
    std::printf("  %-10s %9s %8s %8s %10s %10s %8s %9s %9s\n", "rate asked", "sent/s", "node",
                "candump", "node", "candump", "node/", "RSS", "RSS");
    std::printf("  %-10s %9s %8s %8s %10s %10s %8s %9s %9s\n", "", "", "lost", "lost", "us/frame",
                "us/frame", "candump", "before kB", "after kB");
    for (const std::string &run : list_of(t + ".ingest_runs")) {
        const Ingest r = ingest_of(t, run);
        const std::string k = t + ".ingest_" + run + "_";
        std::printf("  %-10s %9.0f %8.0f %8.0f %10.2f %10.2f %8.2f %9.0f %9.0f\n",
                    run == "max" ? "flat out" : (run + "/s").c_str(), r.per_s, r.lost, r.cd_lost,
                    r.us, r.cd_us, r.us / r.cd_us, num(k + "rss_before_kb"),
                    num(k + "rss_after_kb"));
    }
    std::printf("\n");
}

// The node against the log floor. They ran in different runs, each beside candump, and a busy
// host moves the figures of one run against another's: each is taken over its own candump.
double node_over_floor(const Ingest &node, const Ingest &floor)
{
    return (node.us / node.cd_us) / (floor.us / floor.cd_us);
}

// The log floor beside candump in runs of its own, and the node's figure of the same rate.
Ingest tfloor_of(const std::string &t, const std::string &run)
{
    return ingest_figures(t + ".tfloor_" + run + "_", "floor");
}

// The floor a low-rate run is held against: the one that waits as the node must where it ran
// (the socket and a 100 ms periodic timer), else the one that waits on the socket alone.
bool floor_for(const std::string &t, const std::string &run, Ingest &floor, const char *&how)
{
    if (has(t + ".tfloor_" + run + "_sent")) {
        floor = tfloor_of(t, run);
        how = "the log floor with the node's 100 ms timer in its wait";
        return true;
    }
    if (has(t + ".floor_" + run + "_sent")) {
        floor = floor_of(t, run);
        how = "the log floor";
        return true;
    }
    return false;
}

void report_floor_table(const std::string &t, const char *runs_key,
                        Ingest (*figures)(const std::string &, const std::string &),
                        const char *title)
{
    std::printf("%s, %s: the node's frame log written before each wait, %s, in the node's "
                "place\n",
                title, t.c_str(),
                figures == tfloor_of ? "a ppoll on the socket and a 100 ms periodic timerfd"
                                     : "a ppoll on the socket alone, nothing else");
    std::printf("  %-10s %9s %8s %8s %10s %10s %8s %8s\n", "rate asked", "sent/s", "floor",
                "candump", "floor", "candump", "floor/", "node/");
    std::printf("  %-10s %9s %8s %8s %10s %10s %8s %8s\n", "", "", "lost", "lost", "us/frame",
                "us/frame", "candump", "floor");
    for (const std::string &run : list_of(t + runs_key)) {
        const Ingest f = figures(t, run);
        const Ingest n = ingest_of(t, run);
        std::printf("  %-10s %9.0f %8.0f %8.0f %10.2f %10.2f %8.2f %8.2f\n", (run + "/s").c_str(),
                    f.per_s, f.lost, f.cd_lost, f.us, f.cd_us, f.us / f.cd_us,
                    node_over_floor(n, f));
    }
    std::printf("  (node/floor: node/candump of the node's run over floor/candump of this "
                "one)\n\n");
}

void report_floor(const std::string &t)
{
    report_floor_table(t, ".floor_runs", floor_of, "Log floor");
}

void report_tfloor(const std::string &t)
{
    report_floor_table(t, ".tfloor_runs", tfloor_of, "Log floor waiting as the node must");
}

void report_reaction(const std::string &t)
{
    std::printf("Reaction, %s: CCVS kernel receive stamp to LED1's duty write seen by inotify, "
                "ms\n",
                t.c_str());
    std::printf("  %-34s %6s %9s %9s %9s %9s %7s\n", "", "n", "min", "median", "p99", "max",
                "missed");
    const std::pair<const char *, const char *> rows[] = {
        {"react_node", "lightnode"},
        {"react_floor", "floor program (blocking read)"},
        {"react_ppoll", "  floor waiting in ppoll"},
        {"react_ppoll_timerfd", "  same, and a timerfd in the wait"},
        {"react_ppoll_timerfd_far", "  same, the timerfd 1000 s ahead"},
        {"react_ppoll_timeout", "  same, with a 100 ms timeout"}};
    for (const auto &[who, label] : rows) {
        const std::string k = t + "." + who;
        if (!has(k + "_n"))
            continue;
        std::printf("  %-34s %6.0f %9.3f %9.3f %9.3f %9.3f %7.0f\n", label, num(k + "_n"),
                    num(k + "_min"), num(k + "_median"), num(k + "_p99"), num(k + "_max"),
                    num(k + "_missed"));
    }
    std::printf("  median lightnode - median floor: %+.3f ms\n\n",
                num(t + ".react_node_median") - num(t + ".react_floor_median"));
}

void report_transport(const std::string &t)
{
    const std::string k = t + ".tp_";
    std::printf("Transport load, %s: a fresh node quiet, then while a peer sends it 1785-byte "
                "messages by\n  RTS/CTS back to back and LEDs %s fail (DM1 by BAM): loaded, paced "
                "as a 250 kbit/s bus;\n  flood (if run), the kernel's J1939 stack on vcan (no bus "
                "to hold it); %s s each\n",
                t.c_str(), str(k + "failed_leds").c_str(), str(k + "seconds").c_str());
    std::printf("  %-34s %6s %9s %9s %9s %9s %7s\n", "ms", "n", "min", "median", "p99", "max",
                "missed");
    const char *halves[] = {"quiet", "loaded", "flood"};
    const std::pair<const char *, const char *> rows[] = {
        {"lighting_interval", "Lighting Data interval"},
        {"react", "reaction (CCVS, LED1)"},
        {"cts_delay", "node's CTS after the RTS"},
        {"eoma_delay", "its EOMA after packet 255"}};
    for (const auto &[what, name] : rows) {
        for (const char *half : halves) {
            const std::string r = k + half + "_" + what;
            if (!(num(r + "_n") > 0))
                continue;
            const std::string label = std::string(name) + ", " + half;
            std::printf("  %-34s %6.0f %9.3f %9.3f %9.3f %9.3f", label.c_str(), num(r + "_n"),
                        num(r + "_min"), num(r + "_median"), num(r + "_p99"), num(r + "_max"));
            if (has(r + "_missed"))
                std::printf(" %7.0f", num(r + "_missed"));
            std::printf("\n");
        }
    }
    for (const char *half : {"loaded", "flood"}) {
        if (!has(k + half + "_bus_seconds"))
            continue;
        std::printf("  %s - quiet, medians: Lighting Data %+.3f ms, reaction %+.3f ms\n", half,
                    num(k + half + "_lighting_interval_median") -
                        num(k + "quiet_lighting_interval_median"),
                    num(k + half + "_react_median") - num(k + "quiet_react_median"));
        const std::string p = k + half + "_peer_";
        std::printf(
            "  the peer, %s: %.0f messages started in %.1f s, %.0f acknowledged by the "
            "node (EOMA),\n    %.0f aborted by it (reasons: %s), %.0f by the peer, %.0f "
            "stalled; sends failed %.0f (first: %s)\n",
            half, num(p + "sent"), num(p + "seconds"), num(p + "completed"), num(p + "node_aborts"),
            str(p + "node_abort_reasons").empty() ? "none" : str(p + "node_abort_reasons").c_str(),
            num(p + "peer_aborts"), num(p + "stalled"), num(p + "failed"),
            str(p + "first_error").c_str());
        if (has(p + "close_ms"))
            std::printf("    its J1939 socket's close took %.1f ms (the kernel's stack waits for "
                        "the sessions it counts; 2,000 ms: cut short by the peer's alarm)\n",
                        num(p + "close_ms"));
    }
    // vm-bench kills what has not ended 10 s after its stop signal, and says where it waited.
    for (const char *half : halves)
        for (const char *who : {"peer", "candump", "node"})
            if (has(k + half + "_" + who + "_hung"))
                std::printf("  %s, %s: did not end within 10 s of its stop signal, waiting in "
                            "%s; killed\n",
                            half, who, str(k + half + "_" + who + "_hung").c_str());
    for (const char *half : halves) {
        const std::string b = k + half + "_bus_";
        if (!has(b + "seconds"))
            continue;
        std::printf("  candump, %-6s (%.1f s): RTS of 1785 bytes %.0f (others %.0f), TP.DT to the "
                    "node %.0f (%.0f/s);\n    from the node: CTS %.0f, EOMA %.0f, Abort %.0f, DM1 "
                    "BAM %.0f (TP.DT %.0f); Aborts to it %.0f\n",
                    half, num(b + "seconds"), num(b + "rts_1785"), num(b + "rts_other"),
                    num(b + "dt_to_node"), num(b + "dt_to_node") / num(b + "seconds"),
                    num(b + "cts"), num(b + "eoma"), num(b + "node_aborts"), num(b + "dm1_bam"),
                    num(b + "node_dt"), num(b + "peer_aborts"));
    }
    if (has(k + "flood_bus_seconds"))
        std::printf("  (the goals take the loaded run; the flood outruns any bus and is shown, "
                    "not held to a goal)\n");
    std::printf("\n");
}

// The goals of the transport phase: the node keeps its pacing and its reaction while it
// receives messages at a bus's pace and sends its DM1 by BAM, and the load really ran.
void transport_goals(const std::string &t)
{
    const std::string k = t + ".tp_";
    const double lo = num(k + "loaded_lighting_interval_min");
    const double ld =
        num(k + "loaded_lighting_interval_median") - num(k + "quiet_lighting_interval_median");
    // One-sided: both figures come out lower under the load than quiet (most likely an idle
    // guest halts between frames and qemu is slower to wake it); a faster node is no fault.
    goal(lo >= 100.0 && ld <= 1.0,
         t + fmt(" under TP load: Lighting Data interval min %.2f ms (goal >= 100), median %.2f "
                 "ms, quiet %.2f: %+.3f ms (goal <= +1.000)",
                 lo, num(k + "loaded_lighting_interval_median"),
                 num(k + "quiet_lighting_interval_median"), ld));
    const double rd = num(k + "loaded_react_median") - num(k + "quiet_react_median");
    goal(rd <= 0.3 && num(k + "loaded_react_missed") == 0 && num(k + "quiet_react_missed") == 0,
         t +
             fmt(" under TP load: reaction median %.3f ms, quiet %.3f: %+.3f ms (goal <= "
                 "+0.300), ",
                 num(k + "loaded_react_median"), num(k + "quiet_react_median"), rd) +
             fmt("%.0f missed, quiet %.0f (goal 0)", num(k + "loaded_react_missed"),
                 num(k + "quiet_react_missed")));
    // The load must have run: messages acknowledged, seen on the bus too, none aborted by the
    // node, DM1 by BAM about once a second, and nothing of the kind in the quiet half.
    const std::string lb = k + "loaded_bus_", qb = k + "quiet_bus_", lp = k + "loaded_peer_";
    const double done = num(lp + "completed"), eoma = num(lb + "eoma");
    const double aborts = num(lp + "node_aborts") + num(lb + "node_aborts");
    const double bams = num(lb + "dm1_bam"), want_bams = std::floor(num(lb + "seconds")) - 1;
    const double quiet_tp = num(qb + "rts_1785") + num(qb + "rts_other") + num(qb + "cts") +
                            num(qb + "eoma") + num(qb + "node_aborts") + num(qb + "dm1_bam") +
                            num(qb + "dt_to_node") + num(qb + "other_cm");
    goal(done > 0 && eoma > 0 && aborts == 0 && bams >= want_bams && quiet_tp == 0,
         t +
             fmt(" TP load: %.0f of %.0f messages completed, %.0f EOMA on the bus (goal > 0), ",
                 done, num(lp + "sent"), eoma) +
             fmt("%.0f aborts from the node (goal 0), %.0f DM1 BAMs (goal >= %.0f), ", aborts, bams,
                 want_bams) +
             fmt("%.0f TP frames in the quiet half (goal 0)", quiet_tp));
    double worst = 0;
    for (const char *half : {"quiet", "loaded", "flood"})
        if (has(k + half + "_node_exit"))
            worst = std::max(worst, num(k + half + "_node_exit"));
    goal(worst == 0,
         t + fmt(" TP load: node exit status after SIGTERM, every run: %.0f (goal 0)", worst));
}

void report_syscalls(const std::string &t)
{
    std::printf("System calls per frame, %s: strace -c -f on both while %s frames come at %s/s\n",
                t.c_str(), str(t + ".strace_frames").c_str(), str(t + ".strace_rate").c_str());
    for (const char *who : {"node", "candump"}) {
        const std::string prefix = t + ".strace_" + who + "_";
        const double frames = num(prefix + "received");
        std::printf("  %-8s %6.0f frames received, %5.2f calls per frame:", who, frames,
                    num(prefix + "total") / frames);
        std::vector<std::pair<double, std::string>> calls;
        for (const auto &[key, value] : results)
            if (key.rfind(prefix + "call_", 0) == 0)
                calls.emplace_back(std::strtod(value.c_str(), nullptr),
                                   key.substr(prefix.size() + 5));
        std::sort(calls.rbegin(), calls.rend());
        for (const auto &[n, name] : calls)
            std::printf(" %s %.2f", name.c_str(), n / frames);
        std::printf("\n");
    }
    std::printf("  (counts over the whole window, the Lighting Data and status work included)\n\n");
}

void report_timing(const std::string &t)
{
    std::printf("Timing, %s, from kernel receive timestamps (candump -t a), %s s\n", t.c_str(),
                str(t + ".timing_seconds").c_str());
    std::printf("  %-30s %6s %9s %9s %9s %9s\n", "ms", "n", "min", "median", "p99", "max");
    interval_row("Lighting Data interval", t + ".lighting_interval");
    interval_row("yardstick loop interval", t + ".yardstick_interval");
    interval_row("blink half-period (duty file)", t + ".blink_pwm");
    interval_row("  same, seen in Lighting Data", t + ".blink_bus");
    std::printf("  Lighting Data median - yardstick median: %+.3f ms\n",
                num(t + ".lighting_interval_median") - num(t + ".yardstick_interval_median"));
    std::printf(
        "  (duty file: when a watcher woken by inotify sees LED1's duty text change, so\n"
        "  within the watcher's own wake-up latency of the write, blink_pwm window %s s;\n"
        "  Lighting Data shows LED1 only every ~100 ms, so that row moves in those steps)\n\n",
        str(t + ".blink_pwm_seconds").c_str());
}

void report_goals()
{
    std::printf("Goals\n");
    for (const std::string &t : run_tags()) {
        for (const std::string &run : list_of(t + ".ratio_runs")) {
            const Ingest r = ingest_of(t, run);
            const double x = r.us / r.cd_us;
            // Where frames batch, a wake-up's calls are shared and the node is held at candump;
            // below, a wake-up carries one frame and the log written before each wait is one
            // call per frame more than candump makes: 1.10 times candump, and the log floor.
            const bool batched = run == "max" || std::strtod(run.c_str(), nullptr) >= 14000;
            const double bound = batched ? 1.00 : 1.10;
            goal(x < bound + 0.005 && r.lost == 0,
                 t + " " + run + (run == "max" ? "" : "/s") +
                     fmt(": node %.2f us/frame, candump %.2f: %.3f x (goal <= %.2f), ", r.us,
                         r.cd_us, x, bound) +
                     fmt("%.0f lost (goal 0)", r.lost));
            if (has(t + ".floor_" + run + "_sent") && has(t + ".tfloor_" + run + "_sent")) {
                const Ingest f = floor_of(t, run);
                std::printf("           the log floor on the socket alone: %.3f x candump, the "
                            "node %.3f x it\n",
                            f.us / f.cd_us, node_over_floor(r, f));
            }
            Ingest f{};
            const char *how = "";
            if (!batched && floor_for(t, run, f, how)) {
                const double over = node_over_floor(r, f);
                goal(over < 1.055 && f.lost == 0,
                     t + " " + run + "/s: the node " + fmt("%.3f x ", over) + how +
                         fmt(" (goal <= 1.05; the floor %.3f x candump, %.0f lost)", f.us / f.cd_us,
                             f.lost));
            }
        }
        if (has(t + ".loss_runs")) {
            // The highest paced rate up to which a program lost nothing, and flat out.
            double node_free = 0, cd_free = 0;
            bool node_clean = true, cd_clean = true;
            for (const std::string &run : list_of(t + ".loss_runs")) {
                const Ingest r = ingest_of(t, run);
                node_clean = node_clean && r.lost == 0;
                cd_clean = cd_clean && r.cd_lost == 0;
                if (node_clean)
                    node_free = std::strtod(run.c_str(), nullptr);
                if (cd_clean)
                    cd_free = std::strtod(run.c_str(), nullptr);
            }
            goal(node_free >= cd_free,
                 t + fmt(" loss-free up to: node %.0f/s, candump %.0f/s (goal: node >= candump)",
                         node_free, cd_free));
            const Ingest m = ingest_of(t, "max");
            goal(m.lost <= m.cd_lost,
                 t + fmt(" flat out (%.0f/s): node lost %.0f, candump %.0f (goal: node <= candump)",
                         m.per_s, m.lost, m.cd_lost));
        }
        if (has(t + ".react_node_median")) {
            // With several vCPUs qemu's MTTCG wakes a program that a timer wakes every 100 ms
            // later on its frames: there the floor waits on the socket and such a timer.
            const bool timed = has(t + ".react_ppoll_timerfd_median");
            const std::string floor = timed ? ".react_ppoll_timerfd" : ".react_floor";
            const double d = num(t + ".react_node_median") - num(t + floor + "_median");
            const double bound = timed ? 0.1 : 0.3;
            goal(d <= bound && num(t + ".react_node_missed") == 0,
                 t +
                     fmt(" reaction median %.3f ms, floor %.3f ms: %+.3f ms ",
                         num(t + ".react_node_median"), num(t + floor + "_median"), d) +
                     fmt("(goal <= %+.3f), %.0f missed", bound, num(t + ".react_node_missed")) +
                     (timed ? "; the floor waits on the socket and a 100 ms timerfd"
                            : "; the floor blocks in read"));
            if (timed)
                std::printf("           beside the blocking-read floor (%.3f ms): %+.3f ms\n",
                            num(t + ".react_floor_median"),
                            num(t + ".react_node_median") - num(t + ".react_floor_median"));
        }
        if (has(t + ".idle_window_ns")) {
            const double node = idle_median(t, "node_ns"), yard = idle_median(t, "yardstick_ns");
            goal(node / yard <= 1.5,
                 t + fmt(" idle, medians of %.0f windows: node %.1f ms, yardstick %.1f ms: %.2f x "
                         "(goal <= 1.50)",
                         num(t + ".idle_windows"), node / 1e6, yard / 1e6, node / yard));
            const double lo = num(t + ".lighting_interval_min");
            goal(lo >= 100.0, t + fmt(" Lighting Data interval min %.2f ms (goal >= 100)", lo));
            goal(num(t + ".mem_hwm_kb") == num(t + ".mem_hwm_idle_kb"),
                 t + fmt(" VmHWM %.0f kB after idle, %.0f kB at the end (goal: flat)",
                         num(t + ".mem_hwm_idle_kb"), num(t + ".mem_hwm_kb")));
        }
        if (has(t + ".tp_seconds"))
            transport_goals(t);
        if (has(t + ".soak_sent"))
            soak_goals(t);
        if (has(t + ".node_exit"))
            goal(num(t + ".node_exit") == 0,
                 t + fmt(" node exit status after SIGTERM %.0f (goal 0)", num(t + ".node_exit")));
    }
    std::printf("%s\n", goals_missed == 0 ? "All goals met." : "Some goals NOT MET (above).");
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
    if (has("load_start"))
        std::printf("  host load average (1, 5, 15 min): %s at the start, %s at the end\n",
                    str("load_start").c_str(), str("load_end").c_str());
    for (const std::string &t : run_tags())
        std::printf("  %s\n    %s, %s, kernel %s\n", describe(t).c_str(),
                    str(t + ".vm_cpu").c_str(), str(t + ".vm_mem").c_str(),
                    str(t + ".vm_kernel").c_str());
    std::printf("\n");
    // Each section for every run that has its figures, section by section.
    const std::pair<const char *, void (*)(const std::string &)> sections[] = {
        {".idle_window_ns", report_idle},    {".ingest_runs", report_ingest},
        {".floor_runs", report_floor},       {".tfloor_runs", report_tfloor},
        {".react_node_n", report_reaction},  {".tp_seconds", report_transport},
        {".strace_frames", report_syscalls}, {".soak_sent", report_soak}};
    for (const auto &[key, section] : sections)
        for (const std::string &t : run_tags())
            if (has(t + key))
                section(t);
    for (const std::string &t : run_tags()) {
        if (!has(t + ".idle_window_ns"))
            continue;
        report_timing(t);
        std::printf("Memory, %s: VmHWM %s kB after idle, %s kB at the end; VmRSS %s kB after idle, "
                    "%s kB after the last run\n\n",
                    t.c_str(), str(t + ".mem_hwm_idle_kb").c_str(), str(t + ".mem_hwm_kb").c_str(),
                    str(t + ".mem_rss_idle_kb").c_str(), str(t + ".mem_rss_end_kb").c_str());
    }
    report_goals();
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
                          std::strcmp(argv[4], "max") == 0 ? 0.0 : std::atof(argv[4]),
                          std::atol(argv[5]));
    if (cmd == "timing" && argc == 3)
        return timing(argv[2]);
    if (cmd == "pwmwatch" && argc == 4)
        return pwmwatch(argv[2], std::atoi(argv[3]));
    if (cmd == "react" && (argc == 6 || argc == 7))
        return react(argv[2], argv[3], std::atol(argv[4]), argv[5],
                     argc == 7 ? std::atoi(argv[6]) : 0);
    if (cmd == "floor" && (argc == 4 || argc == 5))
        return floor_program(argv[2], argv[3], argc == 5 ? argv[4] : "read");
    if (cmd == "logfloor" && (argc == 4 || argc == 5))
        return logfloor(argv[2], argv[3], argc == 5 ? argv[4] : "socket");
    if (cmd == "tpload" && argc == 5)
        return tpload(argv[2], argv[3], argv[4]);
    if (cmd == "tpdump" && argc == 4)
        return tpdump(argv[2], argv[3]);
    if (cmd == "soak" && argc == 7)
        return soak(argv[2], argv[3], std::atof(argv[4]), std::atoi(argv[5]), argv[6]);
    if (cmd == "soakfollow" && argc == 3)
        return soakfollow(argv[2]);
    if (cmd == "soakcheck" && argc == 4)
        return soakcheck(argv[2], std::atol(argv[3]));
    if (cmd == "report" && argc == 3)
        return report(argv[2]);
    std::fprintf(
        stderr,
        "usage: %s now | yardstick IFACE SECONDS | timing CANDUMP_LOG | "
        "send IFACE ID RATE|max COUNT | pwmwatch FILE SECONDS | react IFACE DUTY COUNT NAME "
        "[SECONDS] | "
        "floor IFACE DUTY [read|ppoll|ppoll-timerfd|ppoll-timerfd-far|ppoll-timeout] | "
        "logfloor IFACE LOG [socket|timerfd] | tpload IFACE kernel|bus NAME | tpdump CANDUMP_LOG "
        "NAME | "
        "soak IFACE DUTY RATE SECONDS PROGRESS | soakfollow "
        "LOG | "
        "soakcheck LOG SENT | report RESULTS\n",
        argv[0]);
    return 2;
}
