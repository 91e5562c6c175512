// Standard output and standard error that never hold up the node.
// - A line goes out only when its stream takes it at once: a zero-timeout poll for POLLOUT,
//   then one write of the whole line. Otherwise the line is dropped and the call returns false.
// - The stream's open file description is left as it is (it is shared with the shell); nothing
//   here waits. SIGPIPE must be ignored (ignore_signal) for a closed pipe to be a dropped line.
// - When standard error is the journal, each of its lines begins with the line's syslog
//   priority ("<4>", read by journald), so that `journalctl -p` sorts them; on a terminal, a
//   pipe or a file they stay as they are. Standard output never gets the prefix.
#pragma once

#include <cstddef>

#include <sys/types.h>

inline constexpr int CONSOLE_OUT = 1; // standard output
inline constexpr int CONSOLE_ERR = 2; // standard error

// The longest text console_printf, console_warn and console_fail write, their newline included;
// longer text is cut there.
inline constexpr std::size_t CONSOLE_LINE_MAX = 256;

// The syslog priority of a line on standard error.
enum ConsolePriority : int {
    CONSOLE_ERROR = 3,   // the line ends the node
    CONSOLE_WARNING = 4, // something is lost, refused or not there; the node goes on
    CONSOLE_INFO = 6,    // a notice: something done as it should be, or working again
};

// Pure: true when `journal_stream`, the value of JOURNAL_STREAM ("DEV:INODE" in decimal, as
// systemd sets it), names the file with st_dev `dev` and st_ino `ino`. False for nullptr or
// any other text.
bool console_journal_stream_is(const char *journal_stream, dev_t dev, ino_t ino);

// Decides once, at start-up before the first line, whether standard error is the journal:
// `journal_stream` (main passes getenv("JOURNAL_STREAM")) against fstat(2) of standard error.
// The decision is kept for the process (the one setting of this module; a test calls this
// again to set it back). Until it is called, no prefix.
void console_start(const char *journal_stream);

// Writes `length` bytes of `text` to descriptor `fd` when it can take them now. True when the
// write took all of them.
bool console_write(int fd, const char *text, std::size_t length);

// console_write of a NUL-terminated `text`, as it is (no newline added).
bool console_print(int fd, const char *text);

// A rare printf-formatted text on `fd`, cut to CONSOLE_LINE_MAX - 1 characters. Formats with
// vsnprintf: not for the per-frame path.
bool console_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A rare line on standard error at `priority`: the program's name, ": ", the printf-formatted
// message and a newline (the form of warnx(3)). Formats with vsnprintf: not for the per-frame
// path.
bool console_say(ConsolePriority priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// console_say at CONSOLE_WARNING.
bool console_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A rare printf-formatted text on standard error as it is (its own newlines, no program name),
// cut to CONSOLE_LINE_MAX - 1 characters; on the journal each of its lines gets `priority`.
bool console_line(ConsolePriority priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The form of err(3) at CONSOLE_ERROR: the program's name, ": ", the message, ": ", the text
// of the current errno and a newline on standard error (dropped when it cannot be written at
// once), then exit(status). For start-up only: a pass returns its failure to the loop.
[[noreturn]] void console_fail(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The line of console_fail for `message` (no format) and errno `reason`, without the exit:
// the loop writes it when a pass failed, then ends the node itself.
bool console_fail_line(const char *message, int reason);
