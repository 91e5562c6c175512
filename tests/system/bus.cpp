/*
 * Records all that one raw CAN socket hears and sends test frames through that same socket. A
 * background thread polls the socket, stamps each frame and appends it to a growing list; callers
 * read that list or sleep on a condition variable until it changes. One mutex guards the list, the
 * two echo counters and the error text. Sending relies on the kernel returning our own frames in
 * write order, so the n-th successful write is matched with the n-th own frame recorded.
 */
#include "bus.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace systest {

Micros now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole microseconds, the rest cut off: 5 s and 1,234,567 ns give 5,001,234.
    return static_cast<Micros>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A CAN controller ("can" link, with a bus state) rather than a vcan. Its wire carries only the
// bytes of the length code, while the echo of our own write still holds the rest.
bool is_controller(const std::string &interface)
{
    const std::string command = "ip -details -oneline link show dev " + interface + " 2>/dev/null";
    FILE *ip = popen(command.c_str(), "r");
    // With no answer from ip, whether here or through empty output, the interface counts as a vcan
    // and echoes are recorded unaltered.
    if (ip == nullptr)
        return false;
    std::string out;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, ip) != nullptr)
        out += chunk;
    pclose(ip);
    return out.find(" can state ") != std::string::npos;
}

} // namespace

Bus::Bus(const std::string &interface)
{
    socket_ = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (socket_ < 0)
        fail("socket(PF_CAN)");
    // Our own frames come back to us marked MSG_CONFIRM: they give the exact bytes and time of
    // every frame we put on the bus, in order with the node's frames.
    const int on = 1;
    if (setsockopt(socket_, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on) < 0)
        fail("CAN_RAW_RECV_OWN_MSGS");
    if (setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0)
        fail("SO_TIMESTAMP");
    // Root in the VM may go past rmem_max: a fleet of nodes fills a smaller buffer while this
    // thread waits for the processor.
    const int buffer = 1 << 20;
    const int fleet_buffer = 16 << 20;
    // The forced size, 16 MiB, needs a privilege; without it the plain option asks for 1 MiB,
    // which the kernel caps at rmem_max.
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &fleet_buffer, sizeof fleet_buffer) < 0)
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The count of frames the full buffer dropped comes with each frame.
    setsockopt(socket_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);

    ifreq ifr{};
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated.
    std::strncpy(ifr.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    if (ioctl(socket_, SIOCGIFINDEX, &ifr) < 0) {
        // close() may overwrite errno, which fail() reads for its message.
        const int saved = errno;
        ::close(socket_);
        errno = saved;
        fail("interface " + interface);
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = ifr.ifr_ifindex;
    if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        const int saved = errno;
        ::close(socket_);
        errno = saved;
        fail("bind " + interface);
    }
    // Set before the thread starts, because the receive loop reads it without the mutex.
    over_a_wire_ = is_controller(interface);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0)
        fail("eventfd");
    thread_ = std::thread([this] { receive_loop(); });
}

Bus::~Bus()
{
    const std::uint64_t one = 1;
    // Makes the eventfd readable, which wakes a poll() that has no timeout. The join must come
    // before the closes, so that the loop never polls a closed descriptor.
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    ::close(socket_);
}

void Bus::receive_loop()
{
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Stop is looked at first: frames still queued in the socket are then left unread.
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;

        BusFrame record;
        iovec iov{&record.frame, sizeof record.frame};
        alignas(
            cmsghdr) char control[CMSG_SPACE(sizeof(timeval)) + CMSG_SPACE(sizeof(std::uint32_t))];
        // Built anew on each pass, since recvmsg() overwrites the control length and flags.
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Non-blocking, so that a wake-up with nothing to read cannot hold the thread here, where
        // the stop descriptor would go unnoticed.
        const ssize_t n = recvmsg(socket_, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            std::lock_guard lock(mutex_);
            error_ = std::strerror(errno);
            // Wakes a send() waiting for its echo, which gives up on an error; wait_for() ignores
            // the error and sleeps on until its deadline.
            changed_.notify_all();
            if (errno == ENETDOWN)
                continue; // the interface may come up again
            return;
        }
        // Only a fallback, replaced below when the kernel's time stamp is attached.
        record.time_us = now_us();
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t dropped = 0;
                std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                // The kernel's number is a running total for the socket, so it is stored, not
                // added.
                dropped_.store(dropped);
            }
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                timeval tv{};
                std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                record.time_us = static_cast<Micros>(tv.tv_sec) * 1000000 + tv.tv_usec;
            }
        }
        record.own = (msg.msg_flags & MSG_CONFIRM) != 0;
        if (record.own && over_a_wire_) {
            // With length code 3, bytes 3 to 7 are cleared; a remote frame carries no data, so all
            // eight are.
            const std::size_t carried = (record.frame.can_id & CAN_RTR_FLAG) != 0
                                            ? 0
                                            : std::min<std::size_t>(record.frame.can_dlc, 8);
            std::memset(record.frame.data + carried, 0, sizeof record.frame.data - carried);
        }
        std::lock_guard lock(mutex_);
        // Counter and list change under one lock, so a sender that sees the count reached also
        // finds the frame.
        if (record.own)
            ++own_seen_;
        frames_.push_back(record);
        changed_.notify_all();
    }
}

bool Bus::try_send(const can_frame &frame)
{
    if (::write(socket_, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame))
        return false;
    std::lock_guard lock(mutex_);
    // The receive thread may record the echo before this line runs, so own_seen_ can briefly be
    // ahead of own_sent_.
    ++own_sent_; // its echo comes
    return true;
}

BusFrame Bus::send(const can_frame &frame)
{
    if (!try_send(frame))
        fail("write to the CAN bus");
    std::unique_lock lock(mutex_);
    // The ordinal of the echo to wait for: after two earlier writes it is 3, and the scan below
    // returns the third own frame, skipping those of other nodes.
    const std::size_t want = own_sent_;
    const bool echoed = changed_.wait_for(lock, std::chrono::seconds(5),
                                          [&] { return own_seen_ >= want || !error_.empty(); });
    if (!echoed || own_seen_ < want)
        throw std::runtime_error("no echo of a sent frame: " + error_);
    std::size_t own_count = 0;
    for (const BusFrame &f : frames_) {
        if (f.own && ++own_count == want)
            return f;
    }
    throw std::logic_error("echo bookkeeping");
}

std::size_t Bus::size() const
{
    std::lock_guard lock(mutex_);
    return frames_.size();
}

BusFrame Bus::at(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, as a later push_back may move the list's storage; an index past the end
    // throws std::out_of_range.
    return frames_.at(index);
}

std::vector<BusFrame> Bus::frames(std::size_t from) const
{
    std::lock_guard lock(mutex_);
    if (from >= frames_.size())
        return {};
    return {frames_.begin() + static_cast<std::ptrdiff_t>(from), frames_.end()};
}

std::optional<std::size_t> Bus::wait_for(std::size_t from,
                                         const std::function<bool(const BusFrame &)> &match,
                                         std::chrono::milliseconds timeout) const
{
    // Fixed once on the steady clock, so neither frames that don't match nor a change of wall time
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    for (;;) {
        for (; next < frames_.size(); ++next) {
            // Runs with the mutex held: `match` must not call a method of this Bus that locks it,
            // or the thread deadlocks. `next` keeps its place across wake-ups, so no frame is
            // tested twice.
            if (match(frames_[next]))
                return next;
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A frame may have been recorded between the deadline and getting the mutex back, so
            // the rest of the list is checked once more.
            for (; next < frames_.size(); ++next) {
                if (match(frames_[next]))
                    return next;
            }
            return std::nullopt;
        }
    }
}

std::string Bus::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

can_frame make_frame(std::uint32_t can_id, const std::vector<std::uint8_t> &data, int dlc,
                     std::uint8_t padding)
{
    can_frame frame{};
    frame.can_id = can_id;
    std::memset(frame.data, padding, sizeof frame.data);
    std::size_t i = 0;
    for (std::uint8_t byte : data) {
        // Bytes after the eighth are ignored.
        if (i < sizeof frame.data)
            frame.data[i++] = byte;
    }
    // The length code is independent of the data: no data with dlc 8 gives eight padding bytes,
    // while two bytes with dlc -1 give length 2.
    frame.can_dlc = static_cast<std::uint8_t>(dlc >= 0 ? dlc : static_cast<int>(data.size()));
    return frame;
}

} // namespace systest
