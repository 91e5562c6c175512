#include "node/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set once by console_start: like the program's name, a fact of the process that every line
// needs and no caller should have to pass on.
bool on_journal = false;

// "<N>" and the longest line after it, for each line of a text of up to CONSOLE_LINE_MAX.
constexpr std::size_t PREFIX_MAX = 3;
constexpr std::size_t PREFIXED_MAX = CONSOLE_LINE_MAX * (PREFIX_MAX + 1);

// Writes `text` to standard error, on the journal with `priority` ahead of each of its lines.
bool write_error_text(ConsolePriority priority, const char *text, std::size_t length)
{
    if (!on_journal)
        return console_write(CONSOLE_ERR, text, length);
    const char prefix[PREFIX_MAX + 1] = {'<', static_cast<char>('0' + priority), '>', '\0'};
    char out[PREFIXED_MAX];
    std::size_t used = 0;
    bool line_start = true;
    for (std::size_t i = 0; i < length && used + PREFIX_MAX + 1 <= sizeof out; i++) {
        if (line_start) {
            std::memcpy(out + used, prefix, PREFIX_MAX);
            used += PREFIX_MAX;
        }
        out[used++] = text[i];
        line_start = text[i] == '\n';
    }
    return console_write(CONSOLE_ERR, out, used);
}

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

// Formats a text of the caller's own into `text`, cut; false when vsnprintf failed.
bool format_text(char (&text)[CONSOLE_LINE_MAX], std::size_t &length, const char *format,
                 std::va_list args)
{
    const int n = std::vsnprintf(text, sizeof text, format, args);
    length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0;
    return n >= 0;
}

} // namespace

bool console_journal_stream_is(const char *journal_stream, dev_t dev, ino_t ino)
{
    if (journal_stream == nullptr)
        return false;
    // Two decimal numbers and the colon between them, nothing else.
    const auto number = [](const char *&at, unsigned long long &value) {
        if (*at < '0' || *at > '9')
            return false;
        char *end = nullptr;
        errno = 0;
        value = std::strtoull(at, &end, 10);
        at = end;
        return errno == 0;
    };
    const char *at = journal_stream;
    unsigned long long stream_dev = 0;
    unsigned long long stream_ino = 0;
    if (!number(at, stream_dev) || *at++ != ':' || !number(at, stream_ino) || *at != '\0')
        return false;
    return stream_dev == static_cast<unsigned long long>(dev) &&
           stream_ino == static_cast<unsigned long long>(ino);
}

void console_start(const char *journal_stream)
{
    // systemd names the stream it connected; a descriptor inherited from elsewhere, or a
    // variable left over from a parent's journal stream, is no match.
    struct stat err {};
    on_journal = journal_stream != nullptr && fstat(CONSOLE_ERR, &err) == 0 &&
                 console_journal_stream_is(journal_stream, err.st_dev, err.st_ino);
}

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
    std::size_t length = 0;
    const bool formatted = format_text(text, length, format, args);
    va_end(args);
    return formatted && console_write(fd, text, length);
}

namespace {

bool say_line(ConsolePriority priority, const char *format, std::va_list args)
{
    char line[CONSOLE_LINE_MAX];
    const std::size_t length = format_line(line, nullptr, format, args);
    return write_error_text(priority, line, length);
}

} // namespace

bool console_say(ConsolePriority priority, const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    const bool written = say_line(priority, format, args);
    va_end(args);
    return written;
}

bool console_warn(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    const bool written = say_line(CONSOLE_WARNING, format, args);
    va_end(args);
    return written;
}

bool console_line(ConsolePriority priority, const char *format, ...)
{
    char text[CONSOLE_LINE_MAX];
    std::va_list args;
    va_start(args, format);
    std::size_t length = 0;
    const bool formatted = format_text(text, length, format, args);
    va_end(args);
    return formatted && write_error_text(priority, text, length);
}

namespace {

bool fail_line(int reason, const char *format, ...) __attribute__((format(printf, 2, 3)));

bool fail_line(int reason, const char *format, ...)
{
    char line[CONSOLE_LINE_MAX];
    std::va_list args;
    va_start(args, format);
    const std::size_t length = format_line(line, std::strerror(reason), format, args);
    va_end(args);
    return write_error_text(CONSOLE_ERROR, line, length);
}

} // namespace

bool console_fail_line(const char *message, int reason)
{
    return fail_line(reason, "%s", message);
}

void console_fail(int status, const char *format, ...)
{
    const char *reason = std::strerror(errno);
    char line[CONSOLE_LINE_MAX];
    std::va_list args;
    va_start(args, format);
    const std::size_t length = format_line(line, reason, format, args);
    va_end(args);
    write_error_text(CONSOLE_ERROR, line, length);
    std::exit(status);
}
