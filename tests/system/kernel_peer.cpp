#include "kernel_peer.h"

#include <linux/can.h>
#include <linux/can/j1939.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "node_fixture.h"

namespace systest {
namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

int interface_index(int socket, const std::string &interface)
{
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    if (ioctl(socket, SIOCGIFINDEX, &ifr) < 0)
        fail("interface " + interface);
    return ifr.ifr_ifindex;
}

std::string describe_message(const J1939Message &m)
{
    char text[96];
    std::snprintf(text, sizeof text, "PGN %05X from %u to %u, priority %u:", m.pgn, m.source,
                  m.destination, m.priority);
    std::string out = text;
    for (const std::uint8_t byte : m.data) {
        std::snprintf(text, sizeof text, " %02X", byte);
        out += text;
    }
    return out;
}

KernelPeer::KernelPeer(const std::string &interface, std::uint8_t address) : address_(address)
{
    socket_ = ::socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_J1939);
    if (socket_ < 0)
        fail("socket(CAN_J1939)");
    const int on = 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
        fail("SO_BROADCAST");
    sockaddr_can self{};
    self.can_family = AF_CAN;
    self.can_ifindex = interface_index(socket_, interface);
    self.can_addr.j1939.name = J1939_NO_NAME;
    self.can_addr.j1939.pgn = J1939_NO_PGN;
    self.can_addr.j1939.addr = address;
    if (bind(socket_, reinterpret_cast<sockaddr *>(&self), sizeof self) < 0)
        fail("bind CAN_J1939");
}
KernelPeer::~KernelPeer()
{
    ::close(socket_);
}

void KernelPeer::send(std::uint8_t destination, std::uint32_t pgn,
                      const std::vector<std::uint8_t> &data)
{
    sockaddr_can to{};
    to.can_family = AF_CAN;
    to.can_addr.j1939.name = J1939_NO_NAME;
    to.can_addr.j1939.pgn = pgn;
    to.can_addr.j1939.addr = destination;
    if (sendto(socket_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) != static_cast<ssize_t>(data.size()))
        fail("sendto CAN_J1939");
}

// A Request whose data bytes are `data` (the requested PGN, least significant byte first,
// when there are three).
void KernelPeer::request(std::uint8_t destination, const std::vector<std::uint8_t> &data)
{
    send(destination, J1939_PGN_REQUEST, data);
}
void KernelPeer::request(std::uint8_t destination, std::uint32_t pgn)
{
    request(destination, {static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
                          static_cast<std::uint8_t>(pgn >> 16)});
}

// The next message from another node, or nothing once `timeout` has passed.
std::optional<J1939Message> KernelPeer::receive(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{socket_, POLLIN, 0};
        const int ready = poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fail("poll CAN_J1939");
        if (ready == 0)
            return std::nullopt;
        J1939Message m;
        if (read_one(m) && m.source != address_)
            return m;
    }
}

// Forgets every message received so far.
void KernelPeer::drain()
{
    J1939Message m;
    while (read_one(m)) {
    }
}

// Every message from other nodes up to and including the NACK of a Request for
// kPgnMarker (the marker itself is left out). The node answers frames in the order it
// reads them, so this is all it sent for what came before the marker.
std::vector<J1939Message> KernelPeer::until_marker_nack()
{
    std::vector<J1939Message> before;
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    for (;;) {
        auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!m)
            throw std::runtime_error("no NACK for the marker Request");
        if (m->pgn == kPgnAcknowledgment && m->data.size() == 8 && m->data[5] == 0xE5 &&
            m->data[6] == 0xFE && m->data[7] == 0x00)
            return before;
        before.push_back(*m);
    }
}

std::optional<J1939Message> KernelPeer::receive_pgn(std::uint32_t pgn,
                                                    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!m || m->pgn == pgn)
            return m;
    }
}

bool KernelPeer::read_one(J1939Message &m)
{
    std::uint8_t data[1786];
    sockaddr_can from{};
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(socket_, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return false;
        fail("recvmsg CAN_J1939");
    }
    m.pgn = from.can_addr.j1939.pgn;
    m.source = from.can_addr.j1939.addr;
    m.destination = kGlobal;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_CAN_J1939)
            continue;
        if (c->cmsg_type == SCM_J1939_DEST_ADDR)
            m.destination = *CMSG_DATA(c);
        else if (c->cmsg_type == SCM_J1939_PRIO)
            m.priority = *CMSG_DATA(c);
    }
    m.data.assign(data, data + n);
    return true;
}

} // namespace systest
