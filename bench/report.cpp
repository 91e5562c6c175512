// The report: the table of a run's figures with every goal beside its yardstick.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/bench_tools.h"
#include "bench/report_results.h"
#include "bench/report_soak.h"

namespace {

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
    stats_row("Lighting Data interval", t + ".lighting_interval", 30, 6);
    stats_row("yardstick loop interval", t + ".yardstick_interval", 30, 6);
    stats_row("blink half-period (duty file)", t + ".blink_pwm", 30, 6);
    stats_row("  same, seen in Lighting Data", t + ".blink_bus", 30, 6);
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
    std::printf("%s\n", goals_missed() == 0 ? "All goals met." : "Some goals NOT MET (above).");
}

} // namespace

int report(const char *path)
{
    report_read(path);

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
