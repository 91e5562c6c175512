// Frames read with one call after a wake-up: fixed buffers, filled by recvmmsg.
//
// The node keeps one batch for the life of the process (in its Node record); the bench tool's
// floor programs read the same way. No allocation: BATCH_FRAMES frames, each with its own
// vector, message header and control buffer (room for the drop counter that a socket with
// SO_RXQ_OVFL adds, can_receive_drop_counts).
#pragma once

#include <cstdint>

#include <sys/socket.h>

#include <linux/can.h>

inline constexpr unsigned BATCH_FRAMES = 64;
inline constexpr std::size_t BATCH_CONTROL_BYTES = CMSG_SPACE(sizeof(std::uint32_t));

struct FrameBatch {
    can_frame frames[BATCH_FRAMES];
    iovec vectors[BATCH_FRAMES];
    mmsghdr messages[BATCH_FRAMES];
    alignas(cmsghdr) unsigned char controls[BATCH_FRAMES][BATCH_CONTROL_BYTES];
};

// Points each message header at its own frame and control buffer. Once, before the first
// can_receive_batch; the batch must not move afterwards (the headers point into it).
void frame_batch_init(FrameBatch &batch);

// Every frame already queued on `socket`, up to BATCH_FRAMES, with one recvmmsg that does not
// wait: the count read into batch.frames, or -1 (errno; EAGAIN when nothing was queued).
int can_receive_batch(int socket, FrameBatch &batch);

// The drop counter of the socket (SO_RXQ_OVFL) as the last of the first `count` frames of the
// last can_receive_batch that carries one gave it: the kernel stamps each frame with the count
// when it queues it, so that is the batch's latest. False when none of them carries one (the
// kernel adds it only once it has dropped a frame).
bool frame_batch_drop_counter(const FrameBatch &batch, int count, std::uint32_t &counter);
