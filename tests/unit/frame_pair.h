// A socketpair that stands in for the CAN socket: what the node writes on `node` can be read,
// frame by frame, from `bus`.
#pragma once

#include <optional>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/can.h>

struct FramePair {
    int node = -1;
    int bus = -1;

    FramePair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
        node = fds[0];
        bus = fds[1];
    }
    ~FramePair()
    {
        close(node);
        close(bus);
    }
    FramePair(const FramePair &) = delete;
    FramePair &operator=(const FramePair &) = delete;

    // The next frame the node wrote, if any; never blocks.
    std::optional<can_frame> next()
    {
        can_frame f{};
        const ssize_t n = recv(bus, &f, sizeof f, MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof f)) << "the node wrote a partial frame";
        return f;
    }

    int pending()
    {
        int count = 0;
        while (next())
            count++;
        return count;
    }

    // Fills the node's side until a write would block, so that the next write is refused with
    // EAGAIN as a full transmit queue refuses with ENOBUFS. Returns the frames it took.
    int fill()
    {
        fcntl(node, F_SETFL, O_NONBLOCK);
        can_frame junk{};
        int count = 0;
        while (write(node, &junk, sizeof junk) == static_cast<ssize_t>(sizeof junk))
            count++;
        return count;
    }
};
