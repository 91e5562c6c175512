#include "node/notify.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "node/console.h"
#include "node/node.h"
#include "node/text_put.h"

namespace {

constexpr std::int64_t NOT_DUE = INT64_MAX;

// "N thing" or "N things".
char *put_counted(char *out, unsigned long long value, const char *thing, const char *after)
{
    out = text_put_unsigned(out, value, 1, true);
    *out++ = ' ';
    out = text_put(out, thing);
    if (value != 1)
        *out++ = 's';
    return text_put(out, after);
}

const char *state_words(int state)
{
    switch (state) {
    case NODE_CLAIMING:
        return "claiming";
    case NODE_RUNNING:
        return "running";
    case NODE_CANNOT_CLAIM:
        return "cannot claim";
    default:
        return nullptr;
    }
}

// A decimal number of the environment, all of the text: false for anything else.
bool parse_decimal(const char *text, unsigned long long &value)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

void append_line(NotifyMessage &message, const char *line)
{
    char *at = message.text + message.length;
    if (message.length > 0)
        *at++ = '\n';
    at = text_put(at, line);
    *at = '\0';
    message.length = static_cast<std::size_t>(at - message.text);
}

// One datagram, without waiting. The first failure of a run says why on standard error.
bool send_datagram(NodeNotify &notify, const char *text, std::size_t length)
{
    const ssize_t n =
        sendto(notify.fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&notify.address), notify.address_length);
    const bool sent = n == static_cast<ssize_t>(length);
    if (!sent && !notify.failing)
        console_warn("service manager notification: %s; trying again",
                     n < 0 ? std::strerror(errno) : "cut short");
    notify.failing = !sent;
    return sent;
}

} // namespace

int notify_format_status(char *out, const NotifyReadings &readings)
{
    // At most 88 characters: "cannot claim" or "state -2147483648" (17), " at 254; LEDs " (14),
    // four lamps (16), "; " and a DTC count of up to 11 digits with " DTCs; " (20), then up to
    // 26 characters of frames and " frames logged" (14).
    char *p = out;
    if (const char *words = state_words(readings.state)) {
        p = text_put(p, words);
    } else {
        p = text_put(p, readings.state < 0 ? "state -" : "state ");
        const long long state = readings.state;
        p = text_put_unsigned(p, static_cast<unsigned long long>(state < 0 ? -state : state), 1,
                              false);
    }
    p = text_put(p, " at ");
    p = text_put_unsigned(p, readings.address, 1, false);
    p = text_put(p, "; LEDs");
    for (const std::uint8_t led : readings.led)
        p = text_put(p, led ? " on" : " off");
    p = text_put(p, "; ");
    const int dtcs = readings.active_dtcs < 0 ? 0 : readings.active_dtcs;
    p = put_counted(p, static_cast<unsigned long long>(dtcs), "DTC", "; ");
    p = put_counted(p, readings.frames_logged, "frame", " logged");
    *p = '\0';
    return static_cast<int>(p - out);
}

bool notify_holds_address(int state, std::uint8_t address)
{
    return state == NODE_RUNNING || (state == NODE_CANNOT_CLAIM && address == 254);
}

std::int64_t notify_watchdog_interval_us(const char *usec, const char *pid_text, pid_t pid)
{
    unsigned long long interval = 0;
    if (!parse_decimal(usec, interval) || interval == 0 || interval > INT64_MAX / 2)
        return 0;
    if (pid_text != nullptr) {
        unsigned long long for_pid = 0;
        if (!parse_decimal(pid_text, for_pid) || for_pid != static_cast<unsigned long long>(pid))
            return 0;
    }
    return static_cast<std::int64_t>(interval);
}

bool notify_socket_address(const char *text, sockaddr_un &address, socklen_t &length)
{
    if (text == nullptr || (text[0] != '/' && text[0] != '@'))
        return false;
    const std::size_t size = std::strlen(text);
    // A path needs its NUL in sun_path; an abstract name is its bytes after the leading NUL.
    const bool abstract = text[0] == '@';
    if ((abstract && (size < 2 || size > sizeof address.sun_path)) ||
        (!abstract && size >= sizeof address.sun_path))
        return false;
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text, size);
    if (abstract)
        address.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (abstract ? 0 : 1));
    return true;
}

NotifyMessage notify_pass_message(const NodeNotify &notify, const NotifyReadings &readings,
                                  std::int64_t now_us)
{
    NotifyMessage message{};
    if (now_us < notify.retry_us)
        return message;
    message.ready = !notify.ready_sent && notify_holds_address(readings.state, readings.address);
    if (!notify.status_tried || now_us - notify.status_tried_us >= NOTIFY_STATUS_INTERVAL_US) {
        message.status_checked = true;
        notify_format_status(message.status_text, readings);
        message.status = std::strcmp(message.status_text, notify.status_sent) != 0;
    }
    message.ping = notify.watchdog_us > 0 &&
                   (!notify.pinged || now_us - notify.pinged_us >= notify.watchdog_us / 2);
    if (message.ready)
        append_line(message, "READY=1");
    if (message.status) {
        char line[NOTIFY_MESSAGE_MAX];
        text_put(text_put(line, "STATUS="), message.status_text)[0] = '\0';
        append_line(message, line);
    }
    if (message.ping)
        append_line(message, "WATCHDOG=1");
    return message;
}

void notify_pass_sent(NodeNotify &notify, const NotifyMessage &message, std::int64_t now_us,
                      bool sent)
{
    if (message.status_checked && !message.status)
        notify.status_recheck = false;
    if (message.length == 0)
        return;
    if (message.status) {
        // Tried, sent or not: a text that did not go out still differs from the one sent, and
        // the recheck an interval later tries it again.
        notify.status_tried = true;
        notify.status_tried_us = now_us;
        notify.status_recheck = true;
    }
    if (!sent) {
        notify.retry_us = now_us + NOTIFY_RETRY_US;
        notify.ready_owed = notify.ready_owed || message.ready;
        return;
    }
    if (message.ready) {
        notify.ready_sent = true;
        notify.ready_owed = false;
    }
    if (message.status)
        std::memcpy(notify.status_sent, message.status_text, sizeof notify.status_sent);
    if (message.ping) {
        notify.pinged = true;
        notify.pinged_us = now_us;
    }
}

std::int64_t notify_next_due_us(const NodeNotify &notify, std::int64_t now_us)
{
    std::int64_t due = NOT_DUE;
    if (notify.status_recheck)
        due = notify.status_tried_us + NOTIFY_STATUS_INTERVAL_US;
    if (notify.watchdog_us > 0) {
        const std::int64_t ping_due =
            notify.pinged ? notify.pinged_us + notify.watchdog_us / 2 : now_us;
        due = ping_due < due ? ping_due : due;
    }
    if (notify.ready_owed)
        due = now_us;
    return due != NOT_DUE && due < notify.retry_us ? notify.retry_us : due;
}

void notify_start(NodeNotify &notify, const char *notify_socket, const char *watchdog_usec,
                  const char *watchdog_pid)
{
    notify.managed = notify_socket != nullptr && notify_socket[0] != '\0';
    if (!notify.managed)
        return;
    if (!notify_socket_address(notify_socket, notify.address, notify.address_length)) {
        console_warn("NOTIFY_SOCKET %s: no socket address; the service manager hears nothing",
                     notify_socket);
        return;
    }
    notify.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify.fd < 0) {
        console_warn("service manager socket: %s; the service manager hears nothing",
                     std::strerror(errno));
        return;
    }
    notify.watchdog_us = notify_watchdog_interval_us(watchdog_usec, watchdog_pid, getpid());
}

void notify_pass(NodeNotify &notify, const NotifyReadings &readings, std::int64_t now_us)
{
    if (notify.fd < 0)
        return;
    const NotifyMessage message = notify_pass_message(notify, readings, now_us);
    const bool sent = message.length == 0 || send_datagram(notify, message.text, message.length);
    notify_pass_sent(notify, message, now_us, sent);
}

void notify_waiting(NodeNotify &notify, const char *text)
{
    if (notify.fd < 0)
        return;
    constexpr char KEY[] = "STATUS=";
    char line[sizeof KEY - 1 + NOTIFY_STATUS_MAX];
    const std::size_t length = strnlen(text, NOTIFY_STATUS_MAX - 1);
    char *at = text_put(line, KEY);
    std::memcpy(at, text, length);
    at[length] = '\0';
    if (send_datagram(notify, line, static_cast<std::size_t>(at + length - line))) {
        std::memcpy(notify.status_sent, text, length);
        notify.status_sent[length] = '\0';
    }
}

void notify_stopping(NodeNotify &notify)
{
    if (notify.fd < 0)
        return;
    static constexpr char STOPPING[] = "STOPPING=1\nSTATUS=stopping";
    send_datagram(notify, STOPPING, sizeof STOPPING - 1);
}

void notify_close(NodeNotify &notify)
{
    if (notify.fd >= 0)
        close(notify.fd);
    notify.fd = -1;
}
