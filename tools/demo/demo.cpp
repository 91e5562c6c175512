// lightnode_demo: a scripted drive that shows lightnode at work on a CAN bus.
//
//   lightnode_demo [--node PATH] [--iface NAME] [--live | --plain]
//
// Starts `lightnode IFACE` as a child with its standard output on a pipe, plays the vehicle
// on its own raw CAN socket (CCVS from the engine, OEL from the body controller, a rival for the
// node's address) and shows, as it goes, the node's own status line beside the lamps as the bus
// sees them in the node's Lighting Data frames and the duties in its PWM files. After about
// 30 seconds it stops the node with SIGTERM and reports what it saw and the node's exit status.
//
// --live redraws a small dashboard in place (for a terminal); --plain prints one line per
// change (for a log). Without either: live when standard output is a terminal, or inside the
// test VM when the host's is (LIGHTNODE_VM_HOST_TTY=1).
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t pgn_request = 0xEA00;
constexpr std::uint32_t pgn_address_claimed = 0xEE00;
constexpr std::uint32_t pgn_oel = 0xFDCC;
constexpr std::uint32_t pgn_lighting_data = 0xFE40;
constexpr std::uint32_t pgn_ccvs = 0xFEF1;

constexpr std::uint8_t engine_address = 0x00; // sends CCVS
constexpr std::uint8_t body_address = 0x21;   // sends OEL
constexpr std::uint8_t global_address = 0xFF;
constexpr std::uint64_t node_name = 0x110409000C020040;

constexpr double vehicle_period_s = 0.1; // CCVS and OEL go out every 100 ms, as on a vehicle

constexpr std::array<const char *, 4> duty_paths = {
    "/sys/devices/platform/ocp/48304000.epwmss/48304200.pwm/pwm/pwmchip7/pwm-7:1/duty_cycle",
    "/sys/devices/platform/ocp/48302000.epwmss/48302200.pwm/pwm/pwmchip4/pwm-4:1/duty_cycle",
    "/sys/devices/platform/ocp/48302000.epwmss/48302200.pwm/pwm/pwmchip4/pwm-4:0/duty_cycle",
    "/sys/devices/platform/ocp/48304000.epwmss/48304200.pwm/pwm/pwmchip7/pwm-7:0/duty_cycle",
};
constexpr const char *frame_log_path = "/tmp/program_c.txt";

// --- the drive --------------------------------------------------------------------------

enum class Action { none, vehicle_starts, rival_claims_127, request_claims, end };

struct Step {
    double at_s;
    const char *title;
    unsigned lights_switch; // CCVS data byte 4, bits 2-3
    unsigned speed_kmh;     // CCVS data bytes 2-3
    unsigned signal_code;   // OEL data byte 1, bits 4-7
    Action action;
};

constexpr Step drive[] = {
    {0.0, "Start-up: the node claims address 127", 0, 0, 0, Action::none},
    {1.5, "Lights on, standing still (CCVS: switch 1, speed 0)", 1, 0, 0, Action::vehicle_starts},
    {4.0, "Drive off at 50 km/h: LED2+LED3 flash, five toggles", 1, 50, 0, Action::none},
    {7.0, "Turn left (OEL signal 1): LED1 blinks", 1, 50, 1, Action::none},
    {11.0, "Turn right (OEL signal 2): LED4 blinks", 1, 50, 2, Action::none},
    {15.0, "Hazard lights (OEL signal 14): LED1 and LED4 blink", 1, 30, 14, Action::none},
    {19.5, "Signals off (OEL signal 0)", 1, 50, 0, Action::none},
    {21.5, "Lights off (CCVS: switch 0)", 0, 50, 0, Action::none},
    {24.0, "A rival claims 127 with NAME 0: the node must move", 0, 50, 0,
     Action::rival_claims_127},
    {27.5, "Request for Address Claimed to all: the node answers", 0, 50, 0,
     Action::request_claims},
    {30.0, "End of the drive", 0, 0, 0, Action::end},
};

// --- J1939 on raw CAN -------------------------------------------------------------------

constexpr std::uint32_t j1939_id(std::uint32_t priority, std::uint32_t pgn,
                                 std::uint8_t destination, std::uint8_t source)
{
    const std::uint32_t pf = (pgn >> 8) & 0xFF;
    const std::uint32_t ps = pf < 240 ? destination : (pgn & 0xFF);
    return (priority << 26) | ((pgn & 0x3FF00) << 8) | (ps << 8) | source;
}
static_assert(j1939_id(6, pgn_ccvs, global_address, 0x00) == 0x18FEF100);
static_assert(j1939_id(6, pgn_request, global_address, 0x7F) == 0x18EAFF7F);

constexpr std::uint32_t pgn_of(std::uint32_t id)
{
    const std::uint32_t pf = (id >> 16) & 0xFF;
    return pf < 240 ? (id >> 8) & 0x3FF00 : (id >> 8) & 0x3FFFF;
}

can_frame make_frame(std::uint32_t id, std::array<std::uint8_t, 8> data)
{
    can_frame f{};
    f.can_id = id | CAN_EFF_FLAG;
    f.can_dlc = 8;
    std::memcpy(f.data, data.data(), 8);
    return f;
}

// Unused signals are sent as 0xFF, "not available", as a vehicle would.
can_frame ccvs_frame(unsigned lights_switch, unsigned speed_kmh)
{
    const unsigned speed = speed_kmh * 256; // 1/256 km/h per bit
    return make_frame(
        j1939_id(6, pgn_ccvs, global_address, engine_address),
        {0xFF, 0xFF, static_cast<std::uint8_t>(speed & 0xFF), static_cast<std::uint8_t>(speed >> 8),
         static_cast<std::uint8_t>(0xF3 | ((lights_switch & 3) << 2)), 0xFF, 0xFF, 0xFF});
}

can_frame oel_frame(unsigned signal_code)
{
    return make_frame(j1939_id(6, pgn_oel, global_address, body_address),
                      {0xFF, static_cast<std::uint8_t>(((signal_code & 0xF) << 4) | 0x0F), 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

can_frame claim_frame(std::uint8_t address, std::uint64_t name)
{
    std::array<std::uint8_t, 8> data{};
    for (int i = 0; i < 8; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(name >> (56 - 8 * i));
    return make_frame(j1939_id(6, pgn_address_claimed, global_address, address), data);
}

can_frame request_frame(std::uint8_t source, std::uint32_t requested_pgn)
{
    return make_frame(j1939_id(6, pgn_request, global_address, source),
                      {static_cast<std::uint8_t>(requested_pgn & 0xFF),
                       static_cast<std::uint8_t>((requested_pgn >> 8) & 0xFF),
                       static_cast<std::uint8_t>((requested_pgn >> 16) & 0xFF), 0, 0, 0, 0, 0});
}

std::uint64_t name_of(const can_frame &f)
{
    std::uint64_t name = 0;
    for (int i = 0; i < 8; ++i)
        name = (name << 8) | f.data[i];
    return name;
}

int open_can(const char *iface)
{
    const int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0)
        return -1;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", iface);
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        close(s);
        return -1;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        close(s);
        return -1;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

// --- what the demo sees -----------------------------------------------------------------

struct View {
    std::string node_status; // the node's last status line, without its \r
    bool bus_seen = false;
    unsigned bus_address = 0;          // source address of the last Lighting Data frame
    std::array<bool, 4> bus_lamps{};   // its lamp bytes 1, 3, 5, 7
    std::array<std::string, 4> duties; // the PWM duty files' text

    bool operator==(const View &) const = default;
};

struct Tally {
    unsigned lighting_data = 0;
    unsigned lighting_data_from_127 = 0;
    unsigned lighting_data_from_128 = 0;
    unsigned node_claims = 0;
    bool first_claim_ok = false;
    bool claim_from_128 = false;
    unsigned frames_sent = 0;
};

std::string read_duty(const char *path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return "-";
    char buf[16] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return "";
    std::string text(buf, static_cast<std::size_t>(n));
    const auto end = text.find_first_of(std::string_view("\0\n", 2));
    return text.substr(0, end);
}

unsigned count_log_entries()
{
    FILE *f = std::fopen(frame_log_path, "r");
    if (!f)
        return 0;
    unsigned n = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::strstr(line, "ID:"))
            ++n;
    std::fclose(f);
    return n;
}

// --- output -----------------------------------------------------------------------------

class Screen {
public:
    explicit Screen(bool live) : live_(live) {}

    // A line that stays: a step, an event, a message of the node.
    void event(double t, const std::string &text, bool heading = false)
    {
        std::string out = undraw();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%6.2f s  ", t);
        if (heading)
            out += "\n";
        out += stamp;
        if (heading)
            out += live_ ? "\033[1m== " + text + "\033[0m" : "== " + text;
        else
            out += text;
        out += "\n";
        put(out + (live_ ? draw_text() : ""));
    }

    // Live: redraws the dashboard when something changed, and ten times a second for the clock.
    // Plain: a line as soon as the bus shows a change; a change that only the node shows (its
    // status line or its duties) gets a line once it has lasted 0.2 s without reaching the bus.
    void show(double t, const View &v, const std::string &step, double rate)
    {
        if (live_) {
            if (v == view_ && step == step_ && t - drawn_at_ < 0.1)
                return;
            now_ = t;
            view_ = v;
            step_ = step;
            rate_ = rate;
            have_view_ = true;
            drawn_at_ = t;
            std::string out = undraw();
            out += draw_text();
            put(out);
            return;
        }
        if (v == printed_) {
            pending_since_ = -1;
            return;
        }
        if (pending_since_ < 0)
            pending_since_ = t;
        const bool bus_changed = v.bus_seen != printed_.bus_seen ||
                                 v.bus_address != printed_.bus_address ||
                                 v.bus_lamps != printed_.bus_lamps;
        if (bus_changed || t - pending_since_ >= 0.2) {
            printed_ = v;
            pending_since_ = -1;
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%6.2f s  ", t);
            put(std::string(stamp) + "node " +
                (v.node_status.empty() ? "(no status line yet)" : v.node_status) + "  |  bus " +
                bus_text(v, false) + "  |  pwm " + duty_text(v) + "\n");
        }
    }

    void finish() { put(undraw()); }

private:
    static std::string duty_text(const View &v)
    {
        std::string s;
        for (const auto &d : v.duties) {
            char cell[16];
            std::snprintf(cell, sizeof cell, "%4s", d.c_str());
            s += cell;
        }
        return s;
    }

    std::string lamp(bool on) const
    {
        if (!live_)
            return on ? "(*)" : "( )";
        return on ? "\033[1;33m(*)\033[0m" : "\033[2m( )\033[0m";
    }

    std::string bus_text(const View &v, bool labels) const
    {
        if (!v.bus_seen)
            return "no Lighting Data yet";
        char sa[32];
        std::snprintf(sa, sizeof sa, "SA %3u:", v.bus_address);
        std::string s = sa;
        for (int i = 0; i < 4; ++i) {
            if (labels)
                s += "  LED" + std::to_string(i + 1);
            s += " " + lamp(v.bus_lamps[static_cast<std::size_t>(i)]);
        }
        return s;
    }

    std::string draw_text()
    {
        if (!have_view_)
            return "";
        char head[64];
        std::snprintf(head, sizeof head, "  %5.1f s   ", now_);
        char rate[48];
        std::snprintf(rate, sizeof rate, "   %4.1f frames/s", rate_);
        std::string s;
        s += std::string(head) + "\033[1m" + step_ + "\033[0m\033[K\n";
        s += "  node     " +
             (view_.node_status.empty() ? "(no status line yet)" : view_.node_status) + "\033[K\n";
        s += "  bus      " + bus_text(view_, true) + (view_.bus_seen ? rate : "") + "\033[K\n";
        s += "  pwm      duty" + duty_text(view_) + "\033[K";
        drawn_ = true;
        return s;
    }

    std::string undraw()
    {
        if (!live_ || !drawn_)
            return "";
        drawn_ = false;
        return "\r\033[3A\033[J";
    }

    static void put(const std::string &s)
    {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    }

    bool live_;
    bool drawn_ = false;
    bool have_view_ = false;
    View view_;
    View printed_;
    std::string step_;
    double now_ = 0;
    double rate_ = 0;
    double drawn_at_ = -1;
    double pending_since_ = -1;
};

// --- the node as a child ----------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
    int err = -1; // its standard error
};

Child start_node(const char *path, const char *iface)
{
    int out[2], err[2];
    if (pipe(out) < 0 || pipe(err) < 0)
        return {};
    const pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        signal(SIGPIPE, SIG_DFL);
        execlp(path, path, iface, static_cast<char *>(nullptr));
        std::fprintf(stderr, "cannot run %s: %s\n", path, std::strerror(errno));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) | O_NONBLOCK);
    return {pid, out[0], err[0]};
}

// Splits what the node writes: a text ended by \r is its status line, one ended by \n a message.
struct OutputSplitter {
    std::string partial;

    template <typename OnStatus, typename OnLine>
    void feed(std::string_view bytes, OnStatus on_status, OnLine on_line)
    {
        for (char c : bytes) {
            if (c == '\r' || c == '\n') {
                if (!partial.empty()) {
                    if (c == '\r')
                        on_status(partial);
                    else
                        on_line(partial);
                }
                partial.clear();
            } else {
                partial += c;
            }
        }
    }
};

// Reads what is there; false at end of file.
bool drain(int &fd, std::string &into)
{
    if (fd < 0)
        return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        close(fd);
        fd = -1;
        return false;
    }
}

volatile sig_atomic_t interrupted = 0;
void on_interrupt(int)
{
    interrupted = 1;
}

std::string hex_name(std::uint64_t name)
{
    char s[24];
    std::snprintf(s, sizeof s, "%016llX", static_cast<unsigned long long>(name));
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    const char *node_path = "lightnode";
    const char *iface = "vcan0";
    int live = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--node" && i + 1 < argc)
            node_path = argv[++i];
        else if (a == "--iface" && i + 1 < argc)
            iface = argv[++i];
        else if (a == "--live")
            live = 1;
        else if (a == "--plain")
            live = 0;
        else {
            std::fprintf(stderr, "usage: %s [--node PATH] [--iface NAME] [--live | --plain]\n",
                         argv[0]);
            return 2;
        }
    }
    if (live < 0) {
        const char *host_tty = std::getenv("LIGHTNODE_VM_HOST_TTY");
        live = host_tty ? std::string_view(host_tty) == "1" : isatty(STDOUT_FILENO);
    }

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const int can = open_can(iface);
    if (can < 0) {
        std::fprintf(stderr, "lightnode_demo: cannot open a raw CAN socket on %s: %s\n", iface,
                     std::strerror(errno));
        return 1;
    }

    Screen screen(live == 1);
    std::printf(
        "lightnode demo: a 30 s drive on %s. The node's own status line, the lamps in its\n"
        "Lighting Data frames (LED1 left ... LED4 right) and its PWM duties (100 on, 10 off).\n",
        iface);
    std::fflush(stdout);

    const auto t0 = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    Child node = start_node(node_path, iface);
    if (node.pid < 0) {
        std::fprintf(stderr, "lightnode_demo: cannot start %s: %s\n", node_path,
                     std::strerror(errno));
        return 1;
    }

    View view;
    Tally tally;
    OutputSplitter out_split, err_split;
    std::string step_title;
    std::size_t next_step = 0;
    bool vehicle_on = false;
    unsigned lights_switch = 0, speed_kmh = 0, signal_code = 0;
    double next_vehicle_s = 0;
    std::vector<double> ld_times; // arrival of Lighting Data frames in the last second
    bool node_ended = false;
    int node_status = -1;

    const auto send = [&](const can_frame &f) {
        if (write(can, &f, sizeof f) == static_cast<ssize_t>(sizeof f))
            ++tally.frames_sent;
    };
    const auto on_status = [&](const std::string &s) { view.node_status = s; };
    const auto on_out_line = [&](const std::string &s) {
        screen.event(elapsed(), "node says: " + s);
    };
    const auto on_err_line = [&](const std::string &s) {
        screen.event(elapsed(), "node (stderr): " + s);
    };

    while (!interrupted) {
        const double now = elapsed();
        bool finished = false;
        while (next_step < std::size(drive) && now >= drive[next_step].at_s) {
            const Step &st = drive[next_step++];
            if (st.action == Action::end) {
                finished = true;
                break;
            }
            step_title = st.title;
            screen.event(now, st.title, true);
            lights_switch = st.lights_switch;
            speed_kmh = st.speed_kmh;
            signal_code = st.signal_code;
            switch (st.action) {
            case Action::vehicle_starts:
                vehicle_on = true;
                next_vehicle_s = now;
                screen.event(
                    now,
                    "engine (SA 0x00) sends CCVS and body controller (SA 0x21) OEL, every 100 ms");
                break;
            case Action::rival_claims_127:
                send(claim_frame(127, 0));
                screen.event(now, "rival sends Address Claimed for 127, NAME 0000000000000000");
                break;
            case Action::request_claims:
                send(request_frame(127, pgn_address_claimed));
                screen.event(now, "rival (SA 127) sends a Request for PGN 60928 to all (255)");
                break;
            default:
                break;
            }
        }
        if (finished)
            break;

        if (vehicle_on && now >= next_vehicle_s) {
            send(ccvs_frame(lights_switch, speed_kmh));
            send(oel_frame(signal_code));
            next_vehicle_s += vehicle_period_s;
            if (next_vehicle_s < now)
                next_vehicle_s = now + vehicle_period_s;
        }

        pollfd fds[3] = {{can, POLLIN, 0}, {node.out, POLLIN, 0}, {node.err, POLLIN, 0}};
        poll(fds, 3, 20);

        can_frame f;
        while (read(can, &f, sizeof f) == static_cast<ssize_t>(sizeof f)) {
            if (!(f.can_id & CAN_EFF_FLAG))
                continue;
            const std::uint32_t id = f.can_id & CAN_EFF_MASK;
            const std::uint32_t pgn = pgn_of(id);
            const unsigned source = id & 0xFF;
            if (pgn == pgn_lighting_data) {
                view.bus_seen = true;
                view.bus_address = source;
                for (std::size_t i = 0; i < 4; ++i)
                    view.bus_lamps[i] = f.data[1 + 2 * i] == 0xFF;
                ++tally.lighting_data;
                if (source == 127)
                    ++tally.lighting_data_from_127;
                if (source == 128)
                    ++tally.lighting_data_from_128;
                ld_times.push_back(elapsed());
            } else if (pgn == pgn_address_claimed) {
                const std::uint64_t name = name_of(f);
                if (name == node_name) {
                    if (tally.node_claims == 0 && source == 127)
                        tally.first_claim_ok = true;
                    if (source == 128)
                        tally.claim_from_128 = true;
                    ++tally.node_claims;
                }
                screen.event(elapsed(), "bus: Address Claimed from " + std::to_string(source) +
                                            ", NAME " + hex_name(name) +
                                            (name == node_name ? " (the node)" : ""));
            }
        }

        std::string bytes;
        if (!drain(node.out, bytes) && !node_ended)
            node_ended = true;
        out_split.feed(bytes, on_status, on_out_line);
        bytes.clear();
        drain(node.err, bytes);
        err_split.feed(
            bytes, [&](const std::string &s) { on_err_line(s); }, on_err_line);
        if (node_ended) {
            int st = 0;
            waitpid(node.pid, &st, 0);
            node_status = st;
            screen.event(elapsed(), "the node ended by itself, before the drive was over");
            break;
        }

        for (std::size_t i = 0; i < 4; ++i)
            view.duties[i] = read_duty(duty_paths[i]);
        const double t = elapsed();
        while (!ld_times.empty() && ld_times.front() < t - 1.0)
            ld_times.erase(ld_times.begin());
        screen.show(t, view, step_title, static_cast<double>(ld_times.size()));
    }

    const double end_s = elapsed();
    if (!node_ended) {
        screen.event(end_s,
                     interrupted ? "interrupted: stopping the node with SIGTERM"
                                 : "stopping the node with SIGTERM",
                     true);
        kill(node.pid, SIGTERM);
        const double give_up = end_s + 5.0;
        int st = 0;
        pid_t r = 0;
        while ((r = waitpid(node.pid, &st, WNOHANG)) == 0 && elapsed() < give_up) {
            std::string bytes;
            drain(node.out, bytes);
            out_split.feed(bytes, on_status, on_out_line);
            bytes.clear();
            drain(node.err, bytes);
            err_split.feed(
                bytes, [&](const std::string &s) { on_err_line(s); }, on_err_line);
            usleep(20000);
        }
        if (r == 0) {
            screen.event(elapsed(), "the node did not stop within 5 s: killing it");
            kill(node.pid, SIGKILL);
            waitpid(node.pid, &st, 0);
        }
        node_status = st;
    }
    screen.finish();

    std::string how;
    bool exited_zero = false;
    if (WIFEXITED(node_status)) {
        how = "exit status " + std::to_string(WEXITSTATUS(node_status));
        exited_zero = WEXITSTATUS(node_status) == 0;
    } else if (WIFSIGNALED(node_status)) {
        how = std::string("killed by signal ") + strsignal(WTERMSIG(node_status));
    }

    const auto check = [](bool ok, const std::string &text) {
        std::printf("  [%s] %s\n", ok ? "ok" : "!!", text.c_str());
        return ok;
    };
    std::printf("\nWhat the bus and the node showed:\n");
    std::printf("  last status line of the node: %s\n",
                view.node_status.empty() ? "(none)" : view.node_status.c_str());
    bool good = true;
    good &= check(tally.first_claim_ok,
                  "first Address Claimed from 127 with the node's NAME " + hex_name(node_name));
    good &= check(tally.lighting_data_from_127 > 0,
                  std::to_string(tally.lighting_data_from_127) + " Lighting Data frames from 127");
    good &= check(tally.claim_from_128 && tally.lighting_data_from_128 > 0,
                  "after the contest: claim and " + std::to_string(tally.lighting_data_from_128) +
                      " Lighting Data frames from 128");
    good &= check(exited_zero, "node stopped by SIGTERM: " + how);
    const unsigned logged = count_log_entries();
    good &= check(logged == tally.frames_sent,
                  std::to_string(tally.frames_sent) + " frames sent by the demo, " +
                      std::to_string(logged) + " entries in the frame log " + frame_log_path);
    std::fflush(stdout);
    close(can);
    if (interrupted)
        return 130;
    return good ? 0 : 1;
}
