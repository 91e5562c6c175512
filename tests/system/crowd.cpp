// lightnode_crowd: the traffic of a crowded vehicle bus, none of it for lightnode, from one raw
// CAN socket.
//
//   lightnode_crowd IFACE [--seconds S] [--frames N] [--ecus E] [--packets P]
//
// - E ECUs (source addresses 0x10 up, default 6) broadcast DM1 (PGN 65226) by BAM, P packets
//   each (default 15): TP.CM BAM, then one TP.DT every 50 ms, and 50 ms after the last packet
//   the next BAM. Their starts are spread over one session's length, so every ECU is always in
//   a session and the sessions always overlap.
// - The engine (0x00) sends EEC1 (PGN 61444) every 20 ms.
// - ECU 0x30 sends ECU 0x31 a 100-byte Proprietary A message by RTS/CTS, again and again: RTS,
//   CTS for all 15 packets from 0x31 10 ms later, the packets 10 ms apart, EOMA from 0x31,
//   and 100 ms later the next RTS. Both ends are played here.
//
// About 240 frames a second with the defaults: an eighth of a 250 kbit/s bus. Ends after S
// seconds (default 60) or N frames (default 1,000,000), or at SIGTERM or SIGINT; then prints
// what it sent as key=value lines (crowd_...) on standard output.
#include <err.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kMaxEcus = 16;
constexpr std::uint8_t kFirstEcu = 0x10;
constexpr std::uint8_t kEngine = 0x00;
constexpr std::uint8_t kRtsSender = 0x30;
constexpr std::uint8_t kRtsReceiver = 0x31;

constexpr std::int64_t kBamPacketUs = 50'000; // the least gap J1939-21 allows for BAM
constexpr std::int64_t kEec1Us = 20'000;
constexpr std::int64_t kRtsStepUs = 10'000;
constexpr std::int64_t kRtsPauseUs = 100'000;

constexpr std::uint32_t kPgnDm1 = 0xFECA;
constexpr std::uint32_t kPgnProprietaryA = 0xEF00;
constexpr unsigned kRtsBytes = 100;
constexpr unsigned kRtsPackets = (kRtsBytes + 6) / 7;

constexpr std::uint8_t kCmRts = 16;
constexpr std::uint8_t kCmCts = 17;
constexpr std::uint8_t kCmEoma = 19;
constexpr std::uint8_t kCmBam = 32;

volatile sig_atomic_t stop_requested = 0;
void on_stop(int)
{
    stop_requested = 1;
}

std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// Sleeps until `when_us` on the monotonic clock; returns early (false) when a signal comes.
bool sleep_until(std::int64_t when_us)
{
    const timespec ts{static_cast<time_t>(when_us / 1'000'000),
                      static_cast<long>(when_us % 1'000'000) * 1000};
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == 0;
}

canid_t j1939_id(unsigned priority, std::uint8_t pf, std::uint8_t ps, std::uint8_t source)
{
    return CAN_EFF_FLAG | (canid_t{priority} << 26) | (canid_t{pf} << 16) | (canid_t{ps} << 8) |
           source;
}

// TP.CM with `control` and its bytes 1-4, for `pgn`.
can_frame tp_cm(std::uint8_t source, std::uint8_t destination, std::uint8_t control,
                std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4,
                std::uint32_t pgn)
{
    can_frame f{};
    f.can_id = j1939_id(7, 0xEC, destination, source);
    f.len = 8;
    const std::uint8_t data[8] = {control,
                                  b1,
                                  b2,
                                  b3,
                                  b4,
                                  static_cast<std::uint8_t>(pgn),
                                  static_cast<std::uint8_t>(pgn >> 8),
                                  static_cast<std::uint8_t>(pgn >> 16)};
    std::memcpy(f.data, data, 8);
    return f;
}

// TP.DT number `sequence` of a message of `size` bytes whose byte i is `fill + i`; 0xFF after
// the end, as J1939-21 pads the last packet.
can_frame tp_dt(std::uint8_t source, std::uint8_t destination, unsigned sequence, unsigned size,
                std::uint8_t fill)
{
    can_frame f{};
    f.can_id = j1939_id(7, 0xEB, destination, source);
    f.len = 8;
    f.data[0] = static_cast<std::uint8_t>(sequence);
    for (unsigned i = 0; i < 7; i++) {
        const unsigned at = (sequence - 1) * 7 + i;
        f.data[1 + i] = at < size ? static_cast<std::uint8_t>(fill + at) : 0xFF;
    }
    return f;
}

struct Counts {
    long frames = 0;
    long bam_sessions = 0;
    long eec1 = 0;
    long rts_messages = 0;
    long refused = 0; // writes the full transmit queue refused at first
};

// Writes one frame; a full transmit queue (ENOBUFS) is waited out, a millisecond at a time, as
// a controller waits for the bus.
void send(int s, const can_frame &f, Counts &counts)
{
    bool refused = false;
    while (write(s, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
        if (errno != ENOBUFS && errno != EINTR)
            err(1, "write");
        if (stop_requested)
            return;
        refused = true;
        usleep(1000);
    }
    counts.refused += refused;
    counts.frames++;
}

// One ECU's DM1 by BAM: packet 0 is the TP.CM, then the TP.DTs.
struct BamEcu {
    std::uint8_t source = 0;
    unsigned next_packet = 0;
    std::int64_t due_us = 0;
};

// The RTS/CTS exchange between 0x30 and 0x31, step by step: 0 RTS, 1 CTS, 2..16 the packets,
// 17 EOMA.
struct RtsExchange {
    unsigned step = 0;
    std::int64_t due_us = 0;
};

int open_bound(const char *iface)
{
    const int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0)
        err(1, "socket");
    // Nothing is read here: no frame is queued for this socket.
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0)
        err(1, "setsockopt CAN_RAW_FILTER");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, iface, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0)
        err(1, "%s", iface);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = ifr.ifr_ifindex;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        err(1, "bind %s", iface);
    return s;
}

long number_arg(const char *text, long least, long most, const char *what)
{
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < least || n > most)
        errx(2, "%s: %s is not a number from %ld to %ld", what, text, least, most);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-')
        errx(2, "usage: %s IFACE [--seconds S] [--frames N] [--ecus E] [--packets P]", argv[0]);
    const char *iface = argv[1];
    long seconds = 60, max_frames = 1'000'000, ecus = 6, packets = 15;
    for (int i = 2; i + 1 < argc; i += 2) {
        const char *option = argv[i];
        if (std::strcmp(option, "--seconds") == 0)
            seconds = number_arg(argv[i + 1], 1, 86'400, option);
        else if (std::strcmp(option, "--frames") == 0)
            max_frames = number_arg(argv[i + 1], 1, 100'000'000, option);
        else if (std::strcmp(option, "--ecus") == 0)
            ecus = number_arg(argv[i + 1], 1, kMaxEcus, option);
        else if (std::strcmp(option, "--packets") == 0)
            packets = number_arg(argv[i + 1], 2, 255, option);
        else
            errx(2, "unknown option %s", option);
    }
    if (argc % 2 != 0)
        errx(2, "%s takes a value", argv[argc - 1]);

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int s = open_bound(iface);
    // A DM1 with as many DTCs as fill `packets` packets: lamps, a reserved byte, four a DTC.
    const unsigned dtcs = static_cast<unsigned>((packets * 7 - 2) / 4);
    const unsigned dm1_bytes = 2 + 4 * dtcs;
    const unsigned dm1_packets = (dm1_bytes + 6) / 7;
    const std::int64_t session_us = std::int64_t{dm1_packets + 1} * kBamPacketUs;

    const std::int64_t start_us = monotonic_us();
    const std::int64_t end_us = start_us + seconds * 1'000'000;
    BamEcu bam[kMaxEcus];
    for (long k = 0; k < ecus; k++) {
        bam[k].source = static_cast<std::uint8_t>(kFirstEcu + k);
        bam[k].due_us = start_us + session_us * k / ecus;
    }
    std::int64_t eec1_due_us = start_us;
    RtsExchange rts{0, start_us + 5'000};
    Counts counts;

    while (!stop_requested && counts.frames < max_frames) {
        std::int64_t due_us = eec1_due_us < rts.due_us ? eec1_due_us : rts.due_us;
        for (long k = 0; k < ecus; k++)
            due_us = bam[k].due_us < due_us ? bam[k].due_us : due_us;
        if (due_us >= end_us)
            break;
        if (!sleep_until(due_us))
            continue; // a signal: the loop's test decides

        if (eec1_due_us <= due_us) {
            can_frame f{};
            f.can_id = j1939_id(3, 0xF0, 0x04, kEngine);
            f.len = 8;
            const std::uint8_t eec1[8] = {0xF0, 0x7D, 0x7D, 0x40, 0x1F, 0x00, 0xF0, 0x7D};
            std::memcpy(f.data, eec1, 8);
            send(s, f, counts);
            counts.eec1++;
            eec1_due_us += kEec1Us;
        }
        for (long k = 0; k < ecus; k++) {
            BamEcu &e = bam[k];
            if (e.due_us > due_us)
                continue;
            if (e.next_packet == 0) {
                send(s,
                     tp_cm(e.source, 0xFF, kCmBam, static_cast<std::uint8_t>(dm1_bytes),
                           static_cast<std::uint8_t>(dm1_bytes >> 8),
                           static_cast<std::uint8_t>(dm1_packets), 0xFF, kPgnDm1),
                     counts);
                counts.bam_sessions++;
            } else {
                // The DTCs' bytes: lamp byte, reserved 0xFF, then SPN bytes that tell the ECUs
                // apart.
                send(s, tp_dt(e.source, 0xFF, e.next_packet, dm1_bytes, e.source), counts);
            }
            // After the last packet, 50 ms to the next session's TP.CM.
            e.next_packet = e.next_packet == dm1_packets ? 0 : e.next_packet + 1;
            e.due_us += kBamPacketUs;
        }
        if (rts.due_us <= due_us) {
            if (rts.step == 0) {
                send(s,
                     tp_cm(kRtsSender, kRtsReceiver, kCmRts, kRtsBytes, 0, kRtsPackets, 0xFF,
                           kPgnProprietaryA),
                     counts);
            } else if (rts.step == 1) {
                send(s,
                     tp_cm(kRtsReceiver, kRtsSender, kCmCts, kRtsPackets, 1, 0xFF, 0xFF,
                           kPgnProprietaryA),
                     counts);
            } else if (rts.step <= kRtsPackets + 1) {
                send(s, tp_dt(kRtsSender, kRtsReceiver, rts.step - 1, kRtsBytes, 0), counts);
            } else {
                send(s,
                     tp_cm(kRtsReceiver, kRtsSender, kCmEoma, kRtsBytes, 0, kRtsPackets, 0xFF,
                           kPgnProprietaryA),
                     counts);
                counts.rts_messages++;
            }
            const bool last = rts.step == kRtsPackets + 2;
            rts.step = last ? 0 : rts.step + 1;
            rts.due_us += last ? kRtsPauseUs : kRtsStepUs;
        }
    }
    close(s);
    std::printf("crowd_seconds=%.3f\ncrowd_frames=%ld\ncrowd_bam_sessions=%ld\ncrowd_eec1=%ld\n"
                "crowd_rts_messages=%ld\ncrowd_refused=%ld\ncrowd_ecus=%ld\ncrowd_packets=%u\n",
                static_cast<double>(monotonic_us() - start_us) / 1e6, counts.frames,
                counts.bam_sessions, counts.eec1, counts.rts_messages, counts.refused, ecus,
                dm1_packets);
    return 0;
}
