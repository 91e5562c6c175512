// The soak: its sender and watchers (soak), and which of its frames the frame log holds
// (soakfollow, soakcheck).
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/can.h>

#include "bench/bench_node.h"
#include "bench/bench_socket.h"
#include "bench/bench_stats.h"
#include "bench/bench_stop.h"
#include "bench/bench_time.h"
#include "bench/bench_tools.h"
#include "can/frame_batch.h"

namespace {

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
// The data bytes of `id` (without flags) that carry the index, lowest first.
const int *soak_index_bytes(canid_t id)
{
    static constexpr int CCVS_BYTES[4] = {0, 1, 5, 6}, OTHER_BYTES[4] = {4, 5, 6, 7};
    return soak_is_ccvs(id) ? CCVS_BYTES : OTHER_BYTES;
}

void soak_put_index(can_frame &f, std::uint32_t i)
{
    const int *at = soak_index_bytes(f.can_id & CAN_EFF_MASK);
    for (int k = 0; k < 4; k++)
        f.data[at[k]] = static_cast<std::uint8_t>(i >> (8 * k));
}

std::uint32_t soak_index(canid_t id, const std::uint8_t data[8])
{
    const int *at = soak_index_bytes(id);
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

// NAME_WINDOW_K=n min median max of the intervals that ended in window K of `window_s`.
void print_windows(const char *name, const char *window, const std::vector<Timed> &v,
                   double seconds, double window_s)
{
    for (int w = 0; w * window_s < seconds; w++) {
        std::vector<double> in;
        for (const Timed &t : v)
            if (t.at_s >= w * window_s && t.at_s < (w + 1) * window_s)
                in.push_back(t.ms);
        const Stats s = stats_of(in);
        std::printf("%s_%s_%d=%zu %.3f %.3f %.3f\n", name, window, w, s.n, s.min, s.median, s.max);
    }
}

void print_timed(const char *name, const std::vector<Timed> &v, double seconds)
{
    std::vector<double> all;
    for (const Timed &t : v)
        all.push_back(t.ms);
    print_stats(name, stats_of(all));
    // Per minute, to show drift; per 10-minute slice, to show it over a long run.
    print_windows(name, "minute", v, seconds, 60.0);
    print_windows(name, "slice", v, seconds, 600.0);
    // A histogram in bins of 0.25 ms (the bin's lower edge).
    std::map<long, long> bins;
    for (const Timed &t : v)
        bins[static_cast<long>(std::floor(t.ms * 4))]++;
    for (const auto &[bin, n] : bins)
        std::printf("%s_hist_%ld=%.2f %ld\n", name, bin, static_cast<double>(bin) / 4, n);
}

// A Lighting Data frame this soon after a Request for it counts as the answer.
constexpr std::int64_t SOAK_ANSWER_WINDOW_NS = 30000000;

} // namespace

// The soak's sender and watchers in one loop: it sends the frames due, and between sends it
// watches LED1's duty file (inotify), the node's Lighting Data (kernel receive stamps; the
// Request for it shares the socket, so that the answer it draws is told from the periodic
// ones) and the whole bus on a socket that counts what the kernel dropped (SO_RXQ_OVFL).
// PROGRESS gets the count of frames sent every second.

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
                if (soak_changes_led1(sent + k, per_block))
                    commands_s.push_back(static_cast<double>(now_ns() - start) / 1e9);
            }
            send_frames(tx, out, n);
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
                const std::int64_t s = recv_stamped(ld, f, MSG_DONTWAIT);
                if (s < 0)
                    break;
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

namespace {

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

} // namespace

// Follows the frame log from the node's start until SIGINT, across every turn: the file it
// reads is moved to .1 and a new one started, so when LOG names another file, the old one is
// read to its end and the new one opened. So every entry of the run is counted, not only those
// of the last two files.
int soakfollow(const char *path)
{
    bench_catch_stop(SIGINT);
    SoakLog s;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        err(1, "%s", path);
    s.files = 1;
    for (;;) {
        const bool stopping = bench_stop_signalled();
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
