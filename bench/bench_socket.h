// The CAN_RAW sockets of the bench tools: opened, filtered and bound to an interface, sending
// batches by sendmmsg, reading with the kernel's receive timestamp.
//
// - Every failure to open, filter or bind ends the program (err), naming the interface.
// - A SendBatch is large: the callers keep theirs static.
#pragma once

#include <cstdint>

#include <sys/socket.h>

#include <linux/can.h>

// The index of interface `iface`, asked on socket `s`.
int interface_index(int s, const char *iface);

// A raw socket bound to `iface`, queueing every frame.
int open_bound(const char *iface);

// A raw socket bound to `iface` that only ever queues what the `count` FILTERS pass.
int open_filtered(const char *iface, const can_filter *filters, int count);

// Up to SEND_BATCH frames for one sendmmsg.
constexpr unsigned SEND_BATCH = 64;

struct SendBatch {
    can_frame frames[SEND_BATCH];
    iovec vectors[SEND_BATCH];
    mmsghdr messages[SEND_BATCH];
};

// Sends the first n of b.frames on `s`; returns when all have gone. A full device queue
// (ENOBUFS) is waited out, as a controller waits for the bus.
void send_frames(int s, SendBatch &b, unsigned n);

// Reads one frame from `s` (SO_TIMESTAMPNS set on it) into `f`, with `flags` for recvmsg.
// Returns the kernel's receive timestamp in ns (CLOCK_REALTIME), 0 when the frame carries none,
// -1 when nothing was read.
std::int64_t recv_stamped(int s, can_frame &f, int flags);
