// The frame log: one two-line entry per received frame, time line first.
//
//   Tue Mar  5 09:41:07 2024
//    [CAN]: ID:18FEF121 DATA:0102030405060708
//
// The identifier is logged without its flag bits and all eight data bytes whatever the length
// code. Entries go through the stream's buffer and reach the file as it fills and at close.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

#include <linux/can.h>

inline constexpr const char *FRAME_LOG_PATH = "/tmp/program_c.txt";

// A 24-character ctime() text, its newline and the 42-character frame line.
inline constexpr std::size_t FRAME_LOG_ENTRY_MAX = 96;

struct FrameLog {
    std::FILE *stream;       // nullptr: running without a log
    std::time_t cached_time; // the second that cached_text shows
    char cached_text[32];    // ctime() of cached_time
};

inline constexpr FrameLog FRAME_LOG_CLOSED = {nullptr, -1, {}};

// Opens `path` for writing without following a symbolic link and only as a regular file:
// created with mode 0644 when missing, emptied when present. When that fails, one line on
// standard error names the path and the reason, and the log stays closed.
FrameLog frame_log_open(const char *path);

// Formats the entry of `frame`, received at `time_text` (a ctime() text with its newline),
// into `out` (at least FRAME_LOG_ENTRY_MAX bytes). Returns the entry's length.
int frame_log_format(char *out, const char *time_text, const can_frame &frame);

// Appends the entry for `frame`, received at calendar time `now`. Does nothing without a log.
void frame_log_write(FrameLog &log, std::time_t now, const can_frame &frame);

// Writes out the buffered entries and closes the file.
void frame_log_close(FrameLog &log);
