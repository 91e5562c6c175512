#include "can/frame_batch.h"

void frame_batch_init(FrameBatch &batch)
{
    for (unsigned n = 0; n < BATCH_FRAMES; n++) {
        batch.vectors[n] = {&batch.frames[n], sizeof batch.frames[n]};
        batch.messages[n] = {};
        batch.messages[n].msg_hdr.msg_iov = &batch.vectors[n];
        batch.messages[n].msg_hdr.msg_iovlen = 1;
    }
}

int can_receive_batch(int socket, FrameBatch &batch)
{
    return recvmmsg(socket, batch.messages, BATCH_FRAMES, MSG_DONTWAIT, nullptr);
}
