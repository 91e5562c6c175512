// What the node tells the service manager (systemd's notification protocol, sd_notify(3)):
// READY=1 once it holds an address, a STATUS= text of what it does, WATCHDOG=1 after real
// passes, STOPPING=1 when a stop begins. Without NOTIFY_SOCKET in the environment nothing here
// sends anything and the node is as it always was.
//
// - One datagram per pass at most, its lines separated by newlines, to the AF_UNIX datagram
//   socket that NOTIFY_SOCKET names: a path, or an abstract name written with a leading '@'.
//   It is sent without waiting (MSG_DONTWAIT): a full queue at the manager costs that datagram,
//   never the node's time. A datagram that could not be sent is tried again after
//   NOTIFY_RETRY_US at the earliest (READY=1 until it has gone out, the STATUS= text while it
//   differs from the one sent, the ping when due).
// - STATUS= goes out only when its text differs from the one last sent, and at most once every
//   NOTIFY_STATUS_INTERVAL_US; a change within that interval is sent when it ends.
// - WATCHDOG=1 only from a pass (node_periodic_outputs calls notify_pass at its end), the first
//   pass on, then never sooner than half the interval after the one before: a loop that hangs
//   stops the pings, and the manager ends the node when the interval passes without one.
// - Times are monotonic_us() readings of the caller's; the record is changed on the loop's
//   thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

inline constexpr std::int64_t NOTIFY_STATUS_INTERVAL_US = 1000000;
inline constexpr std::int64_t NOTIFY_RETRY_US = 100000;
// The longest STATUS= text and its NUL; the longest datagram.
inline constexpr std::size_t NOTIFY_STATUS_MAX = 128;
inline constexpr std::size_t NOTIFY_MESSAGE_MAX = NOTIFY_STATUS_MAX + 32;

struct NodeNotify {
    bool managed = false;  // NOTIFY_SOCKET was set: the status line on standard output is not
                           // written, whether or not the socket could be used
    int fd = -1;           // the datagram socket, -1 when there is nothing to send to; owned
    sockaddr_un address{}; // where NOTIFY_SOCKET points
    socklen_t address_length = 0;
    bool failing = false;      // the last datagram could not be sent (said once on standard error)
    std::int64_t retry_us = 0; // after a failed datagram nothing is sent before this
    bool ready_sent = false;
    bool ready_owed = false;                  // READY=1 was in a datagram that could not be sent
    char status_sent[NOTIFY_STATUS_MAX] = {}; // the STATUS= text last sent; empty before
    bool status_tried = false;                // a STATUS= datagram was tried at status_tried_us
    std::int64_t status_tried_us = 0;
    bool status_recheck = false;  // a change since status_tried_us may still be unsent
    std::int64_t watchdog_us = 0; // WatchdogSec as WATCHDOG_USEC gave it; 0: no watchdog
    bool pinged = false;          // WATCHDOG=1 has gone out, last at pinged_us
    std::int64_t pinged_us = 0;
};

// What the status text shows: the node's readings at the end of a pass.
struct NotifyReadings {
    int state;                   // NodeState: 1 claiming, 2 running, 3 cannot claim
    std::uint8_t address;        // the source address held
    std::uint8_t led[4];         // each lamp, non-zero when on
    int active_dtcs;             // DTCs active now
    std::uint64_t frames_logged; // frame log entries that reached the file
};

// What one pass sends (notify_pass_message), and what notify_pass_sent records of it.
struct NotifyMessage {
    bool ready;          // READY=1 is in the text
    bool status_checked; // the status text was compared with the one sent
    bool status;         // STATUS= is in the text
    bool ping;           // WATCHDOG=1 is in the text
    char status_text[NOTIFY_STATUS_MAX];
    char text[NOTIFY_MESSAGE_MAX]; // the datagram, NUL-terminated; empty: nothing to send
    std::size_t length;
};

// Pure: the status text into `out` (NOTIFY_STATUS_MAX bytes), NUL-terminated, e.g.
// "running at 127; LEDs on off off on; 0 DTCs; 12,345 frames logged". The state is
// "claiming", "running" or "cannot claim" (another number as "state N"); counts of one are
// singular; the frame count has a comma every three digits. Returns its length.
int notify_format_status(char *out, const NotifyReadings &readings);

// Pure: true when a node in `state` at `address` holds its address: running, or cannot claim
// at 254.
bool notify_holds_address(int state, std::uint8_t address);

// Pure: the watchdog interval in microseconds from WATCHDOG_USEC (`usec`, decimal) and
// WATCHDOG_PID (`pid_text`, nullptr when not set) for the process `pid`, as
// sd_watchdog_enabled(3) reads them; 0 when either is missing, malformed or zero, or the
// watchdog is meant for another process.
std::int64_t notify_watchdog_interval_us(const char *usec, const char *pid_text, pid_t pid);

// Pure: the address that NOTIFY_SOCKET `text` names: an absolute path, or an abstract name
// after '@'. False for nullptr, an empty, relative or too long text.
bool notify_socket_address(const char *text, sockaddr_un &address, socklen_t &length);

// Pure: what the pass at `now_us` sends, with `readings` of the node.
NotifyMessage notify_pass_message(const NodeNotify &notify, const NotifyReadings &readings,
                                  std::int64_t now_us);

// Pure: records `message` as tried at `now_us`, `sent` or not.
void notify_pass_sent(NodeNotify &notify, const NotifyMessage &message, std::int64_t now_us,
                      bool sent);

// Pure: the monotonic_us() reading by which the next pass must run for what is owed here, seen
// from `now_us` (INT64_MAX: nothing is).
std::int64_t notify_next_due_us(const NodeNotify &notify, std::int64_t now_us);

// Start-up, once, before the join: `notify_socket`, `watchdog_usec` and `watchdog_pid` are
// the environment's NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (nullptr when not set).
// Opens the datagram socket when NOTIFY_SOCKET names one; a socket that cannot be named or
// opened is one line on standard error, and the node runs on without it.
void notify_start(NodeNotify &notify, const char *notify_socket, const char *watchdog_usec,
                  const char *watchdog_pid);

// The end of a pass: notify_pass_message, sent, and notify_pass_sent.
void notify_pass(NodeNotify &notify, const NotifyReadings &readings, std::int64_t now_us);

// While the node waits to join the bus: STATUS=`text`, at once (the join says each reason
// once, seconds apart).
void notify_waiting(NodeNotify &notify, const char *text);

// A stop begins: STOPPING=1 with STATUS=stopping.
void notify_stopping(NodeNotify &notify);

// Closes the socket.
void notify_close(NodeNotify &notify);
