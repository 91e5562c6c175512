#include "can/frame_batch.h"

#include <cstring>

void frame_batch_init(FrameBatch &batch)
{
    for (unsigned n = 0; n < BATCH_FRAMES; n++) {
        batch.vectors[n] = {&batch.frames[n], sizeof batch.frames[n]};
        batch.messages[n] = {};
        batch.messages[n].msg_hdr.msg_iov = &batch.vectors[n];
        batch.messages[n].msg_hdr.msg_iovlen = 1;
        batch.messages[n].msg_hdr.msg_control = batch.controls[n];
        batch.messages[n].msg_hdr.msg_controllen = sizeof batch.controls[n];
    }
}

int can_receive_batch(int socket, FrameBatch &batch)
{
    // recvmmsg leaves in each header the control length it used: each call offers all of it
    // again.
    for (mmsghdr &message : batch.messages)
        message.msg_hdr.msg_controllen = BATCH_CONTROL_BYTES;
    return recvmmsg(socket, batch.messages, BATCH_FRAMES, MSG_DONTWAIT, nullptr);
}

bool frame_batch_drop_counter(const FrameBatch &batch, int count, std::uint32_t &counter)
{
    for (int n = count - 1; n >= 0; n--) {
        // A copy: glibc's CMSG_NXTHDR takes the header as not const.
        msghdr header = batch.messages[n].msg_hdr;
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                c->cmsg_len >= CMSG_LEN(sizeof counter)) {
                std::memcpy(&counter, CMSG_DATA(c), sizeof counter);
                return true;
            }
        }
    }
    return false;
}
