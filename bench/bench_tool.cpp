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
//
// Each tool or family of tools has a file of its own (bench_tools.h); they share the clocks
// (bench_time.h), the sockets (bench_socket.h), the candump lines (candump_lines.h) and the
// statistics (bench_stats.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_time.h"
#include "bench/bench_tools.h"

int main(int argc, char **argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "now" && argc == 2) {
        std::printf("%lld\n", static_cast<long long>(now_ns()));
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
    (void)std::fprintf(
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
