// The frame log: one two-line entry per received frame, time line first.
//
//   Tue Mar  5 09:41:07 2024
//    [CAN]: ID:18FEF121 DATA:0102030405060708
//
// - The identifier is logged as the caller gives it (the receive path takes the flag bits off
//   first), and all eight data bytes whatever the length code.
// - Entries collect in the record's buffer and reach the file with frame_log_flush, which the
//   loop calls before each wait (a burst costs one write) and when it ends after a failure. An
//   entry is in the file whole or not at all.
// - At start-up and whenever the file would grow past its bound, a non-empty log is kept as
//   PATH.1 (replacing an older one) and the log starts empty.
// - This module holds the entries, their format and the loss accounting; the file itself
//   (opening, ownership checks, the turn) is node/log_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <linux/can.h>

#include "node/log_file.h"

inline constexpr const char *FRAME_LOG_PATH = "/tmp/program_c.txt";

// A 24-character ctime() text, its newline and the 42-character frame line.
inline constexpr std::size_t FRAME_LOG_ENTRY_MAX = 96;

// The size in bytes at which the log moves to PATH.1 and starts again: a full 250 kbit/s bus
// logs about 134 kB/s, so two files hold about 16 minutes of it.
inline constexpr std::uint64_t FRAME_LOG_BOUND_BYTES = 64ULL * 1024 * 1024;

// Entries waiting for frame_log_flush, in bytes: about 120 entries.
inline constexpr std::size_t FRAME_LOG_BUFFER_BYTES = 8192;

struct FrameLog {
    LogFile file;                        // where the entries go; file.fd -1: running without a log
    std::uint64_t bound_bytes;           // FRAME_LOG_BOUND_BYTES (tests may lower it)
    std::size_t buffered;                // bytes in buffer, whole entries
    std::uint64_t buffered_entries;      // entries in buffer
    std::uint64_t written_entries;       // entries that reached the file since it was opened
    std::uint64_t lost;                  // entries dropped since entries were last written
    bool losing;                         // the loss has been reported, not yet its end
    int write_error;                     // errno of the last write that fell short
    std::time_t cached_time;             // the second that cached_text shows
    std::size_t cached_length;           // characters in cached_text
    char cached_text[32];                // ctime() of cached_time
    char buffer[FRAME_LOG_BUFFER_BYTES]; // entries not yet in the file
};

// A log that is not open: frame_log_write and frame_log_flush do nothing with it.
inline constexpr FrameLog FRAME_LOG_CLOSED = [] {
    FrameLog log{};
    log.file = LOG_FILE_CLOSED;
    log.bound_bytes = FRAME_LOG_BOUND_BYTES;
    log.cached_time = -1;
    return log;
}();

// Opens the log's file at `path` with log_file_open (the previous log kept as path.1; a file
// that cannot be opened is one line on standard error, and the log stays closed), with an
// empty buffer and the bound FRAME_LOG_BOUND_BYTES.
FrameLog frame_log_open(const char *path);

// Formats the entry of `frame`, received at `time_text` (a ctime() text with its newline, at
// most 31 characters), into `out` (at least FRAME_LOG_ENTRY_MAX bytes), NUL-terminated.
// Returns the entry's length.
int frame_log_format(char *out, const char *time_text, const can_frame &frame);

// Appends the entry for `frame`, received at calendar time `now`, to the buffer. A full buffer
// is flushed first; an entry that still finds no room is dropped whole and counted (the first
// one dropped puts one line with the write's reason on standard error). Does nothing without a
// log.
void frame_log_write(FrameLog &log, std::time_t now, const can_frame &frame);

// Writes the buffered entries to the file with one write.
// - Before that, when the file holds entries and the buffer would take it past bound_bytes,
//   the file turns (log_file_turn).
// - A write that falls short keeps the entries it did not write whole in the buffer for the
//   next flush and cuts a torn entry off the file.
// - The first write that succeeds after entries were dropped puts one line with their count on
//   standard error.
// - Every entry written whole counts in written_entries.
// - True when the buffer is empty afterwards (also without a log).
bool frame_log_flush(FrameLog &log);

// Flushes and closes the file.
void frame_log_close(FrameLog &log);
