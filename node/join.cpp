#include "node/join.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "can/can_socket.h"
#include "node/console.h"

bool join_failure_is_new(JoinFailure &last, JoinStage stage, int reason)
{
    if (last.reason == reason && last.stage == stage)
        return false;
    last = {stage, reason};
    return true;
}

int join_bus(const char *iface, unsigned retry_s, int max_tries)
{
    JoinFailure last{JOIN_SOCKET, 0};
    int sock = -1;
    for (int tries = 1;; tries++) {
        if (sock < 0)
            sock = can_open();
        const JoinStage stage = sock < 0 ? JOIN_SOCKET : JOIN_BIND;
        if (stage == JOIN_BIND && can_bind(sock, iface) == 0)
            return sock;
        const int reason = errno;
        if (join_failure_is_new(last, stage, reason)) {
            if (stage == JOIN_SOCKET)
                console_warn("CAN socket: %s", std::strerror(reason));
            else
                console_warn("bind %s: %s", iface, std::strerror(reason));
        }
        console_print(CONSOLE_OUT, "Failed to create socket\n");
        if (tries == max_tries)
            break;
        sleep(retry_s);
    }
    if (sock >= 0)
        close(sock);
    return -1;
}
