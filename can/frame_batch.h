// Frames read with one call after a wake-up: fixed buffers, filled by recvmmsg.
//
// The node keeps one batch for the life of the process (in its Node record); the bench tool's
// floor programs read the same way. No allocation: BATCH_FRAMES frames, each with its own
// vector and message header.
#pragma once

#include <sys/socket.h>

#include <linux/can.h>

inline constexpr unsigned BATCH_FRAMES = 64;

struct FrameBatch {
    can_frame frames[BATCH_FRAMES];
    iovec vectors[BATCH_FRAMES];
    mmsghdr messages[BATCH_FRAMES];
};

// Points each message header at its own frame. Once, before the first can_receive_batch; the
// batch must not move afterwards (the headers point into it).
void frame_batch_init(FrameBatch &batch);

// Every frame already queued on `socket`, up to BATCH_FRAMES, with one recvmmsg that does not
// wait: the count read into batch.frames, or -1 (errno; EAGAIN when nothing was queued).
int can_receive_batch(int socket, FrameBatch &batch);
