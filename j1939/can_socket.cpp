#include "j1939/can_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can/raw.h>

namespace {
// Whether the last write was refused; only for the once-per-episode report.
bool refusing = false;
} // namespace

int can_open()
{
    return socket(PF_CAN, SOCK_RAW, CAN_RAW);
}

int can_bind(int socket, const char *name)
{
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(socket, SIOCGIFINDEX, &ifr) < 0)
        return -1;

    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(socket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0)
        return -1;
    return 0;
}

CanSendResult can_send(int socket, const can_frame &frame)
{
    const ssize_t n = write(socket, &frame, sizeof frame);
    if (n == static_cast<ssize_t>(sizeof frame)) {
        if (refusing) {
            refusing = false;
            std::fprintf(stderr, "%s: CAN transmit resumed\n", program_invocation_short_name);
        }
        return CAN_SEND_OK;
    }
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
        if (!refusing) {
            refusing = true;
            std::fprintf(stderr,
                         "%s: CAN transmit refused: %s; holding claims, dropping Lighting Data\n",
                         program_invocation_short_name, std::strerror(errno));
        }
        return CAN_SEND_REFUSED;
    }
    return CAN_SEND_FAILED;
}

bool can_send_refusing()
{
    return refusing;
}
