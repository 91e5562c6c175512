#include "bench/bench_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <err.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <linux/can/raw.h>

namespace {

// Raw socket `s` bound to the interface.
int bind_raw(int s, const char *iface)
{
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = interface_index(s, iface);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        err(1, "bind");
    return s;
}

} // namespace

int interface_index(int s, const char *iface)
{
    ifreq ifr{};
    (void)std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", iface);
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0)
        err(1, "%s", iface);
    return ifr.ifr_ifindex;
}

int open_bound(const char *iface)
{
    const int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0)
        err(1, "%s", iface);
    return bind_raw(s, iface);
}

// The filter is set before the bind: a socket bound first queues every frame of a busy bus
// until the filter is in place, and a watcher that takes one frame for each of its own then
// reads a stale one, an interval late.
int open_filtered(const char *iface, const can_filter *filters, int count)
{
    const int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0 ||
        setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, filters,
                   static_cast<socklen_t>(sizeof *filters * static_cast<unsigned>(count))) < 0)
        err(1, "CAN_RAW_FILTER");
    return bind_raw(s, iface);
}

void send_frames(int s, SendBatch &b, unsigned n)
{
    for (unsigned k = 0; k < n; k++) {
        b.vectors[k] = {&b.frames[k], sizeof b.frames[k]};
        b.messages[k] = {};
        b.messages[k].msg_hdr.msg_iov = &b.vectors[k];
        b.messages[k].msg_hdr.msg_iovlen = 1;
    }
    unsigned done = 0;
    while (done < n) {
        const int sent = sendmmsg(s, b.messages + done, n - done, 0);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
        } else if (sent < 0 && errno == ENOBUFS) {
            const timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
        } else if (sent < 0 && errno != EINTR) {
            err(1, "sendmmsg");
        }
    }
}

std::int64_t recv_stamped(int s, can_frame &f, int flags)
{
    iovec v{&f, sizeof f};
    char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(s, &m, flags) < 0)
        return -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        }
    return 0;
}
