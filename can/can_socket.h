// The raw SocketCAN socket: creation, binding, and whole-frame writes.
//
// Every read and write moves one whole 16-byte can_frame. Nothing here reports or retries:
// the caller decides what a refusal or a failure means.
#pragma once

#include <linux/can.h>

static_assert(sizeof(can_frame) == 16, "a classic CAN frame is 16 bytes on the wire API");

// socket(PF_CAN, SOCK_RAW, CAN_RAW), returned unchanged (-1 when the kernel has no CAN).
int can_open();

// Binds `socket` to the interface `name` (NUL-terminated, at most 15 characters). 0 when bound,
// -1 otherwise (errno tells). May be called again on the same socket after a failure; each call
// looks the interface up afresh, so one that appears later is found.
int can_bind(int socket, const char *name);

// The interface flags of `name` (IFF_UP, IFF_RUNNING...), through an ioctl on `socket`, so that
// no other socket family is needed. 0 with `flags` set, or -1 (errno).
int can_link_flags(int socket, const char *name, unsigned &flags);

// Reads and clears the error that the kernel holds for `socket` (a bind to an interface that is
// down leaves ENETDOWN there, for the next read or write to report). 0, or -1 (errno).
int can_clear_error(int socket);

enum CanSendResult {
    CAN_SEND_OK,      // all 16 bytes taken
    CAN_SEND_REFUSED, // ENOBUFS or EAGAIN: the transmit queue is full; try again later
    CAN_SEND_FAILED,  // any other error (errno tells), or a short write (errno EIO)
};

// Writes one frame; errno holds the reason of a refusal or failure.
CanSendResult can_send(int socket, const can_frame &frame);

// Asks for the controller's error frames as well: bus-off, controller problems (the error
// states) and restarts. They arrive like frames, with CAN_ERR_FLAG set (can/bus_state.h reads
// them). 0, or -1 (errno).
int can_receive_bus_errors(int socket);

// Asks the kernel to stamp each frame it queues on `socket` with the count of the frames it
// has dropped there for a full receive queue, once it has dropped one (SO_RXQ_OVFL;
// frame_batch_drop_counter reads it). 0, or -1 (errno).
int can_receive_drop_counts(int socket);

// The receive queue the node asks for. The kernel counts each queued frame at the true size of
// its buffer (several hundred bytes), so Debian's default queue (rmem_default, 212,992 bytes)
// holds a few hundred frames: a fifth of a second of a busy bus. Of this the node gets twice
// net.core.rmem_max (Debian's 212,992 bytes: 425,984), or all of it where the administrator
// raised rmem_max to 512 KiB or more.
constexpr int CAN_RECEIVE_QUEUE_BYTES = 1 << 20;

// Asks the kernel for a receive queue of `bytes` on `socket` (SO_RCVBUF). The kernel clamps the
// ask to net.core.rmem_max and doubles what it grants for its bookkeeping; the same for root as
// for the service's user, so that the node behaves alike however it is started. Returns the
// size granted, as SO_RCVBUF reads it back, or -1 (errno).
int can_grow_receive_queue(int socket, int bytes);
