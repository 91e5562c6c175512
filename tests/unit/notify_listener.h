// A stand-in for the service manager's notification socket: an abstract AF_UNIX datagram
// socket of this process, named "@lightnode-test-<pid>-<n>", whose datagrams a case reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

struct NotifyListener {
    int fd = -1;
    std::string name; // as NOTIFY_SOCKET gives it, with the '@'

    NotifyListener()
    {
        static int count = 0;
        name = "@lightnode-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path + 1, name.size() - 1, 1);
        bind(fd, reinterpret_cast<const sockaddr *>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
    }
    ~NotifyListener() { close(fd); }
    NotifyListener(const NotifyListener &) = delete;
    NotifyListener &operator=(const NotifyListener &) = delete;

    // Every datagram queued now, the oldest first.
    std::vector<std::string> take()
    {
        std::vector<std::string> datagrams;
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) >= 0;)
            datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
        return datagrams;
    }
};
