// The frame log's file, in /tmp, where any local user may have put a link, a FIFO or a device:
// opened only as a regular file and never through a symbolic link, the previous log kept as
// PATH.1 at start-up and at every turn, and written with positioned writes after the whole
// entries it holds. Each refusal is one line on standard error. Used by node/frame_log.cpp,
// which decides what goes in and when the file turns.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest path the log takes, its ".1" and NUL included.
inline constexpr std::size_t LOG_FILE_PATH_MAX = 256;

struct LogFile {
    int fd;                            // -1: not open
    char path[LOG_FILE_PATH_MAX];      // where the log is
    char kept_path[LOG_FILE_PATH_MAX]; // path + ".1", where the previous log is kept
    std::uint64_t file_bytes;          // whole entries in the file
};

// A file that is not open.
inline constexpr LogFile LOG_FILE_CLOSED = {-1, {}, {}, 0};

// Opens the log at `path` (shorter than LOG_FILE_PATH_MAX - 2): first a non-empty regular file
// there is kept as path.1, never through a symbolic link and never onto anything but a regular
// file (else one line on standard error, and the file is emptied instead). Then the file is
// opened for writing without following a symbolic link and only as a regular file, created
// with mode 0644 when missing, emptied when present. When that fails, one line on standard
// error names the path and the reason, and the file stays closed (fd -1).
LogFile log_file_open(const char *path);

// The turn: the open file moves to kept_path and a new empty one starts at path (one line on
// standard error). When the file cannot be kept it is emptied in place; when the new one
// cannot be opened the log runs on without a file (fd -1, one line).
void log_file_turn(LogFile &file);

// Writes `length` bytes of `bytes` after the file's whole entries (at file_bytes), again after
// a write that fell short or was interrupted. Returns the bytes written; fewer than `length`
// leaves the errno of the write that stopped in `error` (ENOSPC for a write of nothing).
// file_bytes is left to log_file_keep.
std::size_t log_file_write(LogFile &file, const char *bytes, std::size_t length, int &error);

// After a write of `written` bytes of which the first `whole` close entries: those count as
// the file's, and a torn tail beyond them is cut off the file (or, when that fails, left for
// the next write to go over).
void log_file_keep(LogFile &file, std::size_t written, std::size_t whole);

// Closes the file (fd -1). Nothing is written.
void log_file_close(LogFile &file);
