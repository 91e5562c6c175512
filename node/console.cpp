#include "node/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace {

// Formats "name: message[: reason]\n" into `line`; returns its length.
std::size_t format_line(char (&line)[CONSOLE_LINE_MAX], const char *reason, const char *format,
                        std::va_list args)
{
    const std::size_t room = sizeof line - 1; // the newline always fits
    int n = std::snprintf(line, room, "%s: ", program_invocation_short_name);
    std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (length < room) {
        n = std::vsnprintf(line + length, room - length, format, args);
        length += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (reason && length < room) {
        n = std::snprintf(line + length, room - length, ": %s", reason);
        length += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (length > room - 1)
        length = room - 1; // cut: the text that did not fit
    line[length++] = '\n';
    line[length] = '\0';
    return length;
}

} // namespace

bool console_write(int fd, const char *text, std::size_t length)
{
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0)
        return false;
    // A stream that is ready takes a short line whole (a pipe up to PIPE_BUF bytes).
    const ssize_t n = write(fd, text, length);
    return n == static_cast<ssize_t>(length);
}

bool console_print(int fd, const char *text)
{
    return console_write(fd, text, std::strlen(text));
}

bool console_printf(int fd, const char *format, ...)
{
    char text[CONSOLE_LINE_MAX];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return false;
    const std::size_t length = std::min(static_cast<std::size_t>(n), sizeof text - 1);
    return console_write(fd, text, length);
}

bool console_warn(const char *format, ...)
{
    char line[CONSOLE_LINE_MAX];
    std::va_list args;
    va_start(args, format);
    const std::size_t length = format_line(line, nullptr, format, args);
    va_end(args);
    return console_write(CONSOLE_ERR, line, length);
}

void console_fail(int status, const char *format, ...)
{
    const char *reason = std::strerror(errno);
    char line[CONSOLE_LINE_MAX];
    std::va_list args;
    va_start(args, format);
    const std::size_t length = format_line(line, reason, format, args);
    va_end(args);
    console_write(CONSOLE_ERR, line, length);
    std::exit(status);
}
