// The transport load (tpload) and its figures from candump (tpdump).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/j1939.h>
#include <linux/can/raw.h>

#include "bench/bench_node.h"
#include "bench/bench_socket.h"
#include "bench/bench_stats.h"
#include "bench/bench_stop.h"
#include "bench/bench_time.h"
#include "bench/bench_tools.h"
#include "bench/candump_lines.h"

// A peer sends 1785-byte messages to the node by RTS/CTS, each as soon as the node has ended
// the last one. The PGN is Proprietary A, which the node receives whole and drops.

namespace {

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
            is_lighting_data(f.can_id & CAN_EFF_MASK))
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
    while (!bench_stop_signalled() && now_us() < until_us) {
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
    while (!bench_stop_signalled()) {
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
        if (!ended && !bench_stop_signalled())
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
    bench_catch_stop(SIGALRM);
    const std::int64_t closing = now_us();
    alarm(2);
    close(j);
    alarm(0);
    c.close_ms = static_cast<double>(now_us() - closing) / 1e3;
}

// A full 250 kbit/s bus: 29-bit frames of 8 bytes, about 135 bits each with stuffing.
constexpr std::int64_t TP_BUS_FRAME_NS = 1000000000 / 1850;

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
    while (!bench_stop_signalled()) {
        sleep_until_ns(due);
        if (bench_stop_signalled())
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
                for (unsigned seq = f.data[2];
                     seq >= 1 && seq <= last && !bench_stop_signalled();) {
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
        if (!ended && !bench_stop_signalled()) {
            c.stalled++;
            // Our Abort (timeout) frees the node's session for the next message.
            write_cm(raw, node, {CM_ABORT, 3, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
            c.peer_aborts++;
        }
        due = std::max(due, now_ns());
    }
}

} // namespace

// 1785-byte messages to the node until SIGINT, by the kernel's stack (MODE kernel) or paced
// as a 250 kbit/s bus (MODE bus). A message ends at the node's EOMA or an Abort either way,
// seen on a raw socket of our own, or stalls after 3 s without either.
int tpload(const char *iface, const std::string &mode, const char *name)
{
    if (mode != "kernel" && mode != "bus")
        errx(2, "tpload: MODE is kernel or bus, not %s", mode.c_str());
    bench_catch_stop(SIGINT); // a blocked call returns at once
    bench_catch_stop(SIGTERM);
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
    std::vector<double> lighting;
    int node = -1;
    long rts_full = 0, rts_other = 0, cts = 0, eoma = 0, node_aborts = 0, peer_aborts = 0;
    long dt_to_node = 0, dm1_bam = 0, node_dt = 0, other_cm = 0;
    double first = 0, last = 0;
    // The node's answers: RTS to its CTS, the last packet of a message to its EOMA.
    std::vector<double> cts_delay, eoma_delay;
    double rts_at = 0, last_packet_at = 0;
    for (const CandumpLine &f : candump_log(path)) {
        const double t = f.t;
        if (first == 0)
            first = t;
        last = t;
        const canid_t can_id = f.id;
        const std::uint8_t *d = f.data;
        const std::size_t n = f.len;
        if (is_lighting_data(can_id) && n == 8) {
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
