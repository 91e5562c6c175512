// The subcommands of lightnode_benchtool (bench_tool.cpp dispatches by name), one file per tool
// or family of tools. Each takes its words already parsed, prints key=value lines on standard
// output for bench/vm-bench to collect (report: the table) and returns the exit status.
#pragma once

#include <string>

#include <linux/can.h>

// load.cpp: the yardstick loop, one frame every 100 ms for SECONDS; COUNT frames of ID at RATE
// per second (0: back to back).
int yardstick(const char *iface, int seconds);
int send_paced(const char *iface, canid_t id, double rate, long count);

// timing.cpp: interval figures from a `candump -t a` log; when a duty file changes its text.
int timing(const char *path);
int pwmwatch(const char *path, int seconds);

// react.cpp: CCVS receive stamp to LED1's duty write, COUNT times (at most SECONDS, 0: no bound).
int react(const char *iface, const char *duty, long count, const char *name, int seconds);

// floor.cpp: the floor programs in the node's place, for react (until killed) and for the
// ingest (until SIGINT or SIGTERM).
int floor_program(const char *iface, const char *duty, const std::string &wait);
int logfloor(const char *iface, const char *path, const std::string &wait);

// tpload.cpp: 1785-byte RTS/CTS messages to the node until SIGINT; the transport figures of a
// `candump -t a` log.
int tpload(const char *iface, const std::string &mode, const char *name);
int tpdump(const char *path, const char *name);

// soak.cpp: the soak's sender and watchers; every soak frame the frame log takes, across turns,
// until SIGINT; the soak frames in LOG.1 and LOG.
int soak(const char *iface, const char *duty, double rate, int seconds, const char *progress);
int soakfollow(const char *path);
int soakcheck(const char *path, long sent);

// report.cpp: the table, from the key=value lines of a run.
int report(const char *path);
