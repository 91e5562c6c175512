#include "node/join.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include "can/can_socket.h"
#include "node/console.h"
#include "node/signals.h"

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Bound and up: the socket is ready. Otherwise errno and the stage tell why not.
bool try_join(int sock, const char *iface, JoinStage &stage)
{
    stage = JOIN_BIND;
    if (can_bind(sock, iface) < 0)
        return false;
    unsigned flags = 0;
    if (can_link_flags(sock, iface, flags) < 0)
        return false; // gone since the bind: as a bind that failed
    stage = JOIN_LINK;
    if (!join_link_is_up(flags)) {
        errno = ENETDOWN;
        return false;
    }
    // The bind while the link was down left ENETDOWN for the first write.
    return can_clear_error(sock) == 0;
}

// The text of a failure, for standard error and the service manager alike.
void report(JoinStage stage, const char *iface, int reason, NodeNotify &notify)
{
    char text[CONSOLE_LINE_MAX];
    switch (stage) {
    case JOIN_SOCKET:
        (void)std::snprintf(text, sizeof text, "CAN socket: %s", std::strerror(reason));
        break;
    case JOIN_BIND:
        (void)std::snprintf(text, sizeof text, "bind %s: %s", iface, std::strerror(reason));
        break;
    case JOIN_LINK:
        (void)std::snprintf(text, sizeof text, "%s is down; waiting for it to come up", iface);
        break;
    }
    console_warn("%s", text);
    notify_waiting(notify, text);
}

// Sleeps `retry_s` seconds with the stop signals let in: one of them ends the pause at once,
// however late it comes.
void pause_between_tries(unsigned retry_s, const sigset_t &wait_mask)
{
    const timespec pause{static_cast<time_t>(retry_s), 0};
    (void)ppoll(nullptr, 0, &pause, &wait_mask);
}

} // namespace

bool join_failure_is_new(JoinFailure &last, JoinStage stage, int reason)
{
    if (last.reason == reason && last.stage == stage)
        return false;
    last = {stage, reason};
    return true;
}

bool join_link_is_up(unsigned flags)
{
    return (flags & IFF_UP) != 0;
}

int join_bus(const char *iface, unsigned retry_s, int max_tries, NodeNotify &notify)
{
    sigset_t before;
    const sigset_t wait_mask =
        block_signals_for_wait(STOP_SIGNALS, sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0], &before);

    JoinFailure last{JOIN_SOCKET, 0};
    int sock = -1;
    for (int tries = 1; !stop_requested; tries++) {
        if (sock < 0)
            sock = can_open();
        JoinStage stage = JOIN_SOCKET;
        if (sock >= 0 && try_join(sock, iface, stage)) {
            sigprocmask(SIG_SETMASK, &before, nullptr);
            return sock;
        }
        const int reason = errno;
        if (join_failure_is_new(last, stage, reason))
            report(stage, iface, reason, notify);
        // The socket is there while the link is down; stdout's line is for a missing one.
        if (stage != JOIN_LINK)
            console_print(CONSOLE_OUT, "Failed to create socket\n");
        if (tries == max_tries)
            break;
        pause_between_tries(retry_s, wait_mask);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (sock >= 0)
        close(sock);
    return -1;
}
