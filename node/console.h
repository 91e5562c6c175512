// Standard output and standard error that never hold up the node.
//
// A line goes out only when its stream takes it at once: a zero-timeout poll for POLLOUT, then
// one write of the whole line. Otherwise the line is dropped and the call returns false. The
// stream's open file description is left as it is (it is shared with the shell), and nothing
// here waits. SIGPIPE must be ignored (ignore_signal) for a closed pipe to be a dropped line.
#pragma once

#include <cstddef>

inline constexpr int CONSOLE_OUT = 1; // standard output
inline constexpr int CONSOLE_ERR = 2; // standard error

// The longest text console_printf, console_warn and console_fail write, their newline included;
// longer text is cut there.
inline constexpr std::size_t CONSOLE_LINE_MAX = 256;

// Writes `length` bytes of `text` to descriptor `fd` when it can take them now. True when the
// write took all of them.
bool console_write(int fd, const char *text, std::size_t length);

// console_write of a NUL-terminated `text`, as it is (no newline added).
bool console_print(int fd, const char *text);

// A rare printf-formatted text on `fd`, cut to CONSOLE_LINE_MAX - 1 characters. Formats with
// vsnprintf: not for the per-frame path.
bool console_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A rare line on standard error: the program's name, ": ", the printf-formatted message and a
// newline (the form of warnx(3)). Formats with vsnprintf: not for the per-frame path.
bool console_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The form of err(3): the program's name, ": ", the message, ": ", the text of the current
// errno and a newline on standard error (dropped when it cannot be written at once), then
// exit(status).
[[noreturn]] void console_fail(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
