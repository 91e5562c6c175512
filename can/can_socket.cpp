/*
 * Wraps the system calls on one raw CAN socket. The caller owns the descriptor from can_open and
 * passes it to every other call; none of them closes it, even on failure. Binding and reading
 * flags both look the interface up by name through a zeroed ifreq.
 */
#include "can/can_socket.h"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can/error.h>
#include <linux/can/raw.h>

int can_open()
{
    return socket(PF_CAN, SOCK_RAW, CAN_RAW);
}

namespace {

bool name_interface(ifreq &ifr, const char *name)
{
    // The scan stops at the field's 16 bytes: 15 characters pass, 16 fail because no room is left
    // for the NUL.
    const std::size_t length = strnlen(name, sizeof ifr.ifr_name);
    if (length >= sizeof ifr.ifr_name) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Copies no terminator; the zeroes the caller left in ifr end the name.
    std::memcpy(ifr.ifr_name, name, length);
    return true;
}

} // namespace

int can_bind(int socket, const char *name)
{
    ifreq ifr{};
    if (!name_interface(ifr, name))
        return -1;
    // A failed lookup must end here, since binding with index 0 would take in all CAN interfaces.
    if (ioctl(socket, SIOCGIFINDEX, &ifr) < 0)
        return -1;

    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(socket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0)
        return -1;
    return 0;
}

int can_link_flags(int socket, const char *name, unsigned &flags)
{
    ifreq ifr{};
    if (!name_interface(ifr, name) || ioctl(socket, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    // ifr_flags is a signed short: without this cast a set top bit would spread into the upper
    // half of flags.
    flags = static_cast<unsigned short>(ifr.ifr_flags);
    return 0;
}

int can_clear_error(int socket)
{
    int pending = 0;
    socklen_t length = sizeof pending;
    // Reading SO_ERROR is what clears it. The pending error is dropped; the result tells only
    // whether the call worked.
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length);
}

CanSendResult can_send(int socket, const can_frame &frame)
{
    const ssize_t n = write(socket, &frame, sizeof frame);
    if (n == static_cast<ssize_t>(sizeof frame))
        return CAN_SEND_OK;
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN))
        return CAN_SEND_REFUSED;
    // A short write sets no errno of its own: whatever errno held before is not its reason.
    if (n >= 0)
        errno = EIO;
    return CAN_SEND_FAILED;
}

int can_receive_bus_errors(int socket)
{
    const can_err_mask_t mask = CAN_ERR_BUSOFF | CAN_ERR_CRTL | CAN_ERR_RESTARTED;
    return setsockopt(socket, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask);
}

int can_receive_drop_counts(int socket)
{
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

int can_grow_receive_queue(int socket, int bytes)
{
    // Not SO_RCVBUFFORCE: root would get a queue the service never has, and a node that lags
    // further behind the bus answers claims later.
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0)
        return -1;
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length) < 0)
        return -1;
    return granted;
}
