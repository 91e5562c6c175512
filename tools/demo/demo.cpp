// lightnode_demo: a scripted drive that shows lightnode at work on a CAN bus.
//
//   lightnode_demo [--node PATH] [--iface NAME] [--live | --plain] [--record]
//
// Starts `lightnode IFACE` as a child with its standard output on a pipe, plays the vehicle
// on the bus (CCVS from the engine, OEL from the body controller, a rival for the node's
// address) and shows, as it goes, the node's own status line beside the lamps as the bus sees
// them in the node's Lighting Data frames and the duties in its PWM files. After about 36
// seconds it stops the node with SIGTERM and reports what it saw and the node's exit status.
// Near the end the bus gets crowded (lightnode_crowd: other ECUs' DM1 BAMs, EEC1, RTS/CTS between
// two others) and a service tool on the kernel's J1939 stack reads the node's DM1 and Software
// Identification and commands it to another address.
//
// --live redraws a small dashboard in place (for a terminal); --plain prints one line per
// change (for a log). Without either: live when standard output is a terminal, or inside the
// test VM when the host's is (LIGHTNODE_VM_HOST_TTY=1).
//
// --record then writes two files on standard output, each between a line
// "@@lightnode-demo-file NAME" and a line "@@lightnode-demo-end" (tools/demo/run takes them
// out of the VM's output): lightnode-demo.vcd, a value change dump of the drive (the four lamps
// from the duty files, the node's state and address, the inputs and every bus message as an
// event, in microseconds from the start), and lightnode-demo-lamps.dat, the lamp changes in
// milliseconds for gnuplot (one block per lamp, LED1 first).
//
// The bus, the node as a child process and the duty files are the system tests' support code
// (tests/system); identifiers the demo sends under its own addresses come from the node's
// encoder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bus.h"
#include "frame_log.h"
#include "j1939/identifier.h"
#include "j1939_peer.h"
#include "kernel_peer.h"
#include "leds.h"
#include "node_process.h"

namespace {

using systest::BusFrame;
using systest::Micros;

constexpr std::uint32_t pgn_request = 0xEA00;
constexpr std::uint32_t pgn_address_claimed = 0xEE00;
constexpr std::uint32_t pgn_oel = 0xFDCC;
constexpr std::uint32_t pgn_lighting_data = 0xFE40;
constexpr std::uint32_t pgn_ccvs = 0xFEF1;
constexpr std::uint32_t pgn_dm1 = 0xFECA;
constexpr std::uint32_t pgn_software_id = 0xFEDA;
constexpr std::uint32_t pgn_commanded_address = 0xFED8;

constexpr std::uint8_t engine_address = 0x00; // sends CCVS
constexpr std::uint8_t body_address = 0x21;   // sends OEL
constexpr std::uint8_t rival_address = 127;
constexpr std::uint8_t tool_address = 0xF9;      // the service tool
constexpr std::uint8_t commanded_address = 0x90; // where the tool sends the node

constexpr Micros vehicle_period_us = 100'000; // CCVS and OEL every 100 ms, as on a vehicle
constexpr auto loop_pause = std::chrono::milliseconds(20);

// --- the drive --------------------------------------------------------------------------

enum class Action {
    none,
    vehicle_starts,
    rival_claims_127,
    request_claims,
    crowd_starts,
    tool_reads,
    tool_commands,
    end
};

struct Step {
    double at_s;
    const char *title;
    unsigned lights_switch; // CCVS data byte 4, bits 2-3
    unsigned speed_kmh;     // CCVS data bytes 2-3, 1/256 km/h per bit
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
    {29.0, "A crowded bus: six ECUs send long DM1s by BAM, the engine EEC1 every 20 ms", 0, 50, 0,
     Action::crowd_starts},
    {30.5, "A service tool (kernel J1939 socket, SA 249) reads DM1 and Software Identification", 0,
     50, 0, Action::tool_reads},
    {33.0, "The tool commands the node to address 144 (Commanded Address by RTS/CTS)", 0, 50, 0,
     Action::tool_commands},
    {36.5, "End of the drive", 0, 0, 0, Action::end},
};

// The data bytes as the test peers send them; the identifier names the demo's own senders.
can_frame sent_by(std::uint8_t source, std::uint32_t pgn, can_frame frame)
{
    frame.can_id = encode_identifier({6, pgn, J1939_GLOBAL_ADDRESS, source});
    return frame;
}

can_frame ccvs_frame(unsigned lights_switch, unsigned speed_kmh)
{
    return sent_by(engine_address, pgn_ccvs,
                   systest::ccvs_frame(lights_switch, static_cast<std::uint16_t>(speed_kmh * 256)));
}

can_frame oel_frame(unsigned signal_code)
{
    return sent_by(body_address, pgn_oel, systest::oel_frame(signal_code));
}

J1939Id id_of(const can_frame &f)
{
    return decode_identifier(f.can_id & CAN_EFF_MASK);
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
    bool claim_from_commanded = false;
    unsigned frames_to_node = 0; // every frame on the bus but the node's own
    bool tool_dm1 = false;
    bool tool_software_id = false;
    std::uint8_t node_address = 127; // of the node's latest claim
};

// The node's state as its status line shows it, and when the demo read that line.
struct StateSample {
    Micros at_us;
    int state;
};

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

// "LEDs: [o] [x] [x] [o] State: [2] SA: [127]" gives 2; -1 for any other text.
int state_of(const std::string &status)
{
    const std::size_t at = status.find("State: [");
    int state = -1;
    if (at != std::string::npos && std::sscanf(status.c_str() + at, "State: [%d]", &state) != 1)
        state = -1;
    return state;
}

// --- the record -------------------------------------------------------------------------

// 1 for "100", 0 for "10", x before the node wrote a duty or for any other text.
char lamp_level(const std::string &duty)
{
    return duty == "100" ? '1' : duty == "10" ? '0' : 'x';
}

std::string binary(unsigned value)
{
    std::string bits;
    for (; value != 0; value >>= 1)
        bits.insert(bits.begin(), static_cast<char>('0' + (value & 1)));
    return bits.empty() ? "0" : bits;
}

struct Recording {
    Micros start_us = 0;
    Micros end_us = 0;
    std::array<std::vector<systest::DutyWatch::Change>, 4> lamps;
    std::vector<StateSample> states;
    std::vector<BusFrame> frames;
};

// Value changes at microseconds from the start; several at one time keep their order.
using Changes = std::multimap<Micros, std::string>;

std::string vcd_text(const Recording &r)
{
    Changes changes;
    const auto at = [&](Micros t_us, const std::string &change) {
        changes.emplace(t_us > r.start_us ? t_us - r.start_us : 0, change);
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const char code = static_cast<char>('a' + i);
        for (const auto &c : r.lamps[i])
            at(c.seen_us, std::string(1, lamp_level(c.text)) + code);
    }
    for (const StateSample &s : r.states)
        at(s.at_us, "b" + binary(static_cast<unsigned>(s.state)) + " s");
    for (const BusFrame &f : r.frames) {
        const J1939Id id = id_of(f.frame);
        const std::uint8_t *d = f.frame.data;
        if (!f.own)
            at(f.time_us, "b" + binary(id.source) + " A");
        if (id.pgn == pgn_ccvs) {
            at(f.time_us, "1C");
            at(f.time_us, "b" + binary((d[4] >> 2) & 3U) + " w");
            at(f.time_us, "b" + binary(d[2] + 256U * d[3]) + " v");
        } else if (id.pgn == pgn_oel) {
            at(f.time_us, "1O");
            at(f.time_us, "b" + binary(d[1] >> 4) + " k");
        } else if (id.pgn == pgn_lighting_data) {
            at(f.time_us, "1L");
        } else if (id.pgn == pgn_address_claimed) {
            at(f.time_us, f.own ? "1R" : "1N");
        } else if (id.pgn == pgn_request) {
            at(f.time_us, "1Q");
        } else {
            at(f.time_us, "1X");
        }
    }

    std::string out = "$version lightnode_demo $end\n$timescale 1 us $end\n"
                      "$scope module lightnode $end\n";
    for (int i = 0; i < 4; ++i)
        out += "$var wire 1 " + std::string(1, static_cast<char>('a' + i)) + " LED" +
               std::to_string(i + 1) + " $end\n";
    out += "$var reg 2 s node_state $end\n"
           "$var reg 8 A node_address $end\n"
           "$upscope $end\n"
           "$scope module inputs $end\n"
           "$var reg 2 w lights_switch $end\n"
           "$var reg 16 v speed_raw $end\n"
           "$var reg 4 k signal_code $end\n"
           "$upscope $end\n"
           "$scope module bus $end\n"
           "$var event 1 C ccvs $end\n"
           "$var event 1 O oel $end\n"
           "$var event 1 L lighting_data $end\n"
           "$var event 1 N node_address_claimed $end\n"
           "$var event 1 R rival_address_claimed $end\n"
           "$var event 1 Q request $end\n"
           "$var event 1 X other $end\n"
           "$upscope $end\n"
           "$enddefinitions $end\n"
           "#0\n$dumpvars\nxa\nxb\nxc\nxd\nbx s\nbx A\nbx w\nbx v\nbx k\n$end\n";
    Micros current = 0;
    for (const auto &[t_us, change] : changes) {
        if (t_us != current) {
            out += "#" + std::to_string(t_us) + "\n";
            current = t_us;
        }
        out += change + "\n";
    }
    out += "#" + std::to_string(r.end_us - r.start_us) + "\n";
    return out;
}

// gnuplot input: for each lamp a block of "ms level" lines, ending at the end of the drive.
std::string lamp_table(const Recording &r)
{
    std::string out;
    char line[64];
    for (std::size_t i = 0; i < 4; ++i) {
        out += "# LED" + std::to_string(i + 1) + "\n";
        char last = 'x';
        for (const auto &c : r.lamps[i]) {
            last = lamp_level(c.text);
            if (last == 'x')
                continue;
            std::snprintf(line, sizeof line, "%.3f %c\n",
                          static_cast<double>(c.seen_us - r.start_us) / 1000.0, last);
            out += line;
        }
        if (last != 'x') {
            std::snprintf(line, sizeof line, "%.3f %c\n",
                          static_cast<double>(r.end_us - r.start_us) / 1000.0, last);
            out += line;
        }
        out += "\n\n";
    }
    return out;
}

void put_file(const char *name, const std::string &content)
{
    std::printf("@@lightnode-demo-file %s\n", name);
    std::fwrite(content.data(), 1, content.size(), stdout);
    std::printf("@@lightnode-demo-end\n");
}

} // namespace

int main(int argc, char **argv)
{
    const char *iface = "vcan0";
    int live = -1;
    bool record = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--node" && i + 1 < argc)
            setenv("LIGHTNODE_BIN", argv[++i], 1);
        else if (a == "--iface" && i + 1 < argc)
            iface = argv[++i];
        else if (a == "--live")
            live = 1;
        else if (a == "--plain")
            live = 0;
        else if (a == "--record")
            record = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--node PATH] [--iface NAME] [--live | --plain] [--record]\n",
                         argv[0]);
            return 2;
        }
    }
    if (live < 0) {
        const char *host_tty = std::getenv("LIGHTNODE_VM_HOST_TTY");
        live = host_tty ? std::string_view(host_tty) == "1" : isatty(STDOUT_FILENO);
    }

    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Screen screen(live == 1);
    Recording recording;
    View view;
    Tally tally;
    int node_status = -1;
    bool node_ended = false;
    try {
        systest::Bus bus(iface);
        systest::DutyWatch lamps;
        systest::NodeProcess node;
        systest::NodeProcess crowd;
        std::unique_ptr<systest::KernelPeer> tool;
        std::vector<std::uint8_t> node_addresses;

        std::printf(
            "lightnode demo: a 36 s drive on %s. The node's own status line, the lamps in its\n"
            "Lighting Data frames (LED1 left ... LED4 right) and its PWM duties (100 on, 10 "
            "off).\n",
            iface);
        std::fflush(stdout);

        recording.start_us = systest::now_us();
        const auto elapsed = [&] {
            return static_cast<double>(systest::now_us() - recording.start_us) / 1e6;
        };
        node.start({iface});
        // Only now: the node keeps the default action for a closed pipe.
        signal(SIGPIPE, SIG_IGN);

        OutputSplitter out_split, err_split;
        std::size_t out_seen = 0, err_seen = 0, frames_seen = 0;
        std::string step_title;
        std::size_t next_step = 0;
        bool vehicle_on = false;
        unsigned lights_switch = 0, speed_kmh = 0, signal_code = 0;
        Micros next_vehicle_us = 0;
        std::vector<double> ld_times; // arrival of Lighting Data frames in the last second

        const auto send = [&](const can_frame &f) { bus.try_send(f); };
        const auto on_status = [&](const std::string &s) {
            view.node_status = s;
            const int state = state_of(s);
            if (state >= 0 && (recording.states.empty() || recording.states.back().state != state))
                recording.states.push_back({systest::now_us(), state});
        };
        const auto on_out_line = [&](const std::string &s) {
            screen.event(elapsed(), "node says: " + s);
        };
        const auto on_err_line = [&](const std::string &s) {
            screen.event(elapsed(), "node (stderr): " + s);
        };
        const auto take_output = [&] {
            const std::string out = node.out();
            out_split.feed(std::string_view(out).substr(out_seen), on_status, on_out_line);
            out_seen = out.size();
            const std::string err = node.err();
            err_split.feed(std::string_view(err).substr(err_seen), on_err_line, on_err_line);
            err_seen = err.size();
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
                    next_vehicle_us = systest::now_us();
                    screen.event(now, "engine (SA 0x00) sends CCVS and body controller (SA 0x21) "
                                      "OEL, every 100 ms");
                    break;
                case Action::rival_claims_127:
                    send(systest::claim_frame(rival_address, 0));
                    screen.event(now, "rival sends Address Claimed for 127, NAME 0000000000000000");
                    break;
                case Action::request_claims:
                    send(systest::request_frame(J1939_GLOBAL_ADDRESS, pgn_address_claimed,
                                                rival_address));
                    screen.event(now, "rival (SA 127) sends a Request for PGN 60928 to all (255)");
                    break;
                case Action::crowd_starts:
                    crowd.start_program("lightnode_crowd", {iface, "--seconds", "10"});
                    screen.event(now, "lightnode_crowd: DM1 by BAM from SA 16-21, EEC1 from SA 0, "
                                      "RTS/CTS from SA 48 to 49; none of it for the node");
                    break;
                case Action::tool_reads:
                    tool = std::make_unique<systest::KernelPeer>(iface, tool_address);
                    tool->request(tally.node_address, pgn_software_id);
                    screen.event(now, "tool (SA 249) waits for DM1 and sends a Request for PGN "
                                      "65242 to " +
                                          std::to_string(tally.node_address));
                    break;
                case Action::tool_commands: {
                    const auto name = systest::name_bytes(systest::kNodeName);
                    std::vector<std::uint8_t> message(name.begin(), name.end());
                    message.push_back(commanded_address);
                    tool->send(tally.node_address, pgn_commanded_address, message);
                    screen.event(now, "tool sends Commanded Address (NAME " +
                                          hex_name(systest::kNodeName) + ", address 144) to " +
                                          std::to_string(tally.node_address));
                    break;
                }
                default:
                    break;
                }
            }
            if (finished)
                break;

            if (vehicle_on && systest::now_us() >= next_vehicle_us) {
                send(ccvs_frame(lights_switch, speed_kmh));
                send(oel_frame(signal_code));
                next_vehicle_us += vehicle_period_us;
                if (next_vehicle_us < systest::now_us())
                    next_vehicle_us = systest::now_us() + vehicle_period_us;
            }

            std::this_thread::sleep_for(loop_pause);

            const std::vector<BusFrame> frames = bus.frames(frames_seen);
            frames_seen += frames.size();
            for (const BusFrame &bf : frames) {
                if (bf.own)
                    continue;
                const J1939Id id = id_of(bf.frame);
                if (id.pgn == pgn_lighting_data) {
                    view.bus_seen = true;
                    view.bus_address = id.source;
                    if (const auto on = systest::lamps_of(bf))
                        view.bus_lamps = *on;
                    ++tally.lighting_data;
                    tally.lighting_data_from_127 += id.source == 127;
                    tally.lighting_data_from_128 += id.source == 128;
                    ld_times.push_back(elapsed());
                } else if (id.pgn == pgn_address_claimed) {
                    const std::uint64_t name = systest::name_of(bf.frame);
                    const bool ours = name == systest::kNodeName;
                    if (ours) {
                        if (tally.node_claims == 0 && id.source == 127)
                            tally.first_claim_ok = true;
                        if (id.source == 128)
                            tally.claim_from_128 = true;
                        if (id.source == commanded_address)
                            tally.claim_from_commanded = true;
                        ++tally.node_claims;
                        tally.node_address = id.source;
                        node_addresses.push_back(id.source);
                    }
                    screen.event(elapsed(), "bus: Address Claimed from " +
                                                std::to_string(id.source) + ", NAME " +
                                                hex_name(name) + (ours ? " (the node)" : ""));
                }
            }

            // The tool's kernel socket takes every message on the bus; only the node's are shown.
            while (tool) {
                const auto m = tool->receive(std::chrono::milliseconds(0));
                if (!m)
                    break;
                if (m->source != tally.node_address)
                    continue;
                if (m->pgn == pgn_dm1 && !tally.tool_dm1) {
                    tally.tool_dm1 = true;
                    screen.event(elapsed(), "tool received DM1: " + systest::describe_message(*m));
                } else if (m->pgn == pgn_software_id) {
                    tally.tool_software_id = true;
                    screen.event(elapsed(), "tool received Software Identification \"" +
                                                std::string(m->data.begin() + 1, m->data.end()) +
                                                "\" whole: " + systest::describe_message(*m));
                }
            }

            take_output();
            if (!node.running()) {
                node_ended = true;
                take_output();
                screen.event(elapsed(), "the node ended by itself, before the drive was over");
                break;
            }

            try {
                view.duties = systest::duty_texts();
            } catch (const std::exception &) {
                view.duties = {"-", "-", "-", "-"};
            }
            const double t = elapsed();
            while (!ld_times.empty() && ld_times.front() < t - 1.0)
                ld_times.erase(ld_times.begin());
            screen.show(t, view, step_title, static_cast<double>(ld_times.size()));
        }

        recording.end_us = systest::now_us();
        if (crowd.started()) {
            crowd.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the node reads it all
        }
        if (!node_ended) {
            screen.event(elapsed(),
                         interrupted ? "interrupted: stopping the node with SIGTERM"
                                     : "stopping the node with SIGTERM",
                         true);
            if (!node.end_with(SIGTERM, std::chrono::seconds(5)) && node.running()) {
                screen.event(elapsed(), "the node did not stop within 5 s: killing it");
                node.stop();
            }
            take_output();
        }
        node_status = node.wait_exit(std::chrono::seconds(5)).value_or(-1);
        recording.frames = bus.frames();
        for (const BusFrame &f : recording.frames) {
            const bool from_node =
                !f.own && std::find(node_addresses.begin(), node_addresses.end(),
                                    id_of(f.frame).source) != node_addresses.end();
            tally.frames_to_node += !from_node;
        }
        for (std::size_t i = 0; i < 4; ++i)
            recording.lamps[i] = lamps.changes(static_cast<int>(i + 1));
    } catch (const std::exception &e) {
        screen.finish();
        std::fprintf(stderr, "lightnode_demo: %s\n", e.what());
        return 1;
    }
    screen.finish();

    const bool exited_zero = WIFEXITED(node_status) && WEXITSTATUS(node_status) == 0;
    const auto check = [](bool ok, const std::string &text) {
        std::printf("  [%s] %s\n", ok ? "ok" : "!!", text.c_str());
        return ok;
    };
    std::printf("\nWhat the bus and the node showed:\n");
    std::printf("  last status line of the node: %s\n",
                view.node_status.empty() ? "(none)" : view.node_status.c_str());
    bool good = true;
    good &= check(tally.first_claim_ok, "first Address Claimed from 127 with the node's NAME " +
                                            hex_name(systest::kNodeName));
    good &= check(tally.lighting_data_from_127 > 0,
                  std::to_string(tally.lighting_data_from_127) + " Lighting Data frames from 127");
    good &= check(tally.claim_from_128 && tally.lighting_data_from_128 > 0,
                  "after the contest: claim and " + std::to_string(tally.lighting_data_from_128) +
                      " Lighting Data frames from 128");
    good &= check(tally.tool_dm1 && tally.tool_software_id,
                  "on the crowded bus the tool received DM1 and the Software Identification");
    good &= check(tally.claim_from_commanded, "claim from 144 after the tool's Commanded Address");
    good &= check(exited_zero, "node stopped by SIGTERM: " + systest::describe_status(node_status));
    const int logged = systest::count_log_lines("ID:");
    good &= check(logged == static_cast<int>(tally.frames_to_node),
                  std::to_string(tally.frames_to_node) + " frames on the bus from the others, " +
                      std::to_string(logged) + " entries in the frame log " + systest::kFrameLog);
    if (record) {
        put_file("lightnode-demo.vcd", vcd_text(recording));
        put_file("lightnode-demo-lamps.dat", lamp_table(recording));
    }
    std::fflush(stdout);
    if (interrupted)
        return 130;
    return good ? 0 : 1;
}
