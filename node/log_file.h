// The frame log's file, in /tmp, where any local user may have put a link, a FIFO, a device or a
// file of their own.
// - Written only when it is a regular file of the node's own user with one link; opened never
//   through a symbolic link; written with positioned writes after the whole entries it holds.
// - The previous log is kept as PATH.1 at start-up and at every turn.
// - Each refusal is one line on standard error.
// - Used by node/frame_log.cpp, which decides what goes in and when the file turns.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

// The longest path the log takes, its ".1" or its temporary suffix and NUL included.
inline constexpr std::size_t LOG_FILE_PATH_MAX = 256;

struct LogFile {
    int fd;                            // -1: not open
    char path[LOG_FILE_PATH_MAX];      // where the log is
    char kept_path[LOG_FILE_PATH_MAX]; // path + ".1", where the previous log is kept
    std::uint64_t file_bytes;          // whole entries in the file
};

// A file that is not open.
inline constexpr LogFile LOG_FILE_CLOSED = {-1, {}, {}, 0};

// What a file found at the log's path or at its ".1" is to the node, from its lstat() or fstat()
// and the node's effective uid. Only LOG_FILE_OURS may be written, emptied, moved or replaced.
enum LogFileVerdict {
    LOG_FILE_OURS,        // a regular file of the node's uid with one link
    LOG_FILE_SYMLINK,     // a symbolic link (never followed)
    LOG_FILE_DIRECTORY,   // a directory
    LOG_FILE_NOT_REGULAR, // a FIFO, socket or device
    LOG_FILE_OTHER_OWNER, // a regular file of another uid
    LOG_FILE_LINKED,      // a regular file of the node's uid with more than one link
};

// Pure: the verdict on `st` for a node running as `node_uid`. The file's type is judged first,
// then its owner, then its links.
LogFileVerdict log_file_judge(const struct stat &st, uid_t node_uid);

// The reason for a verdict other than LOG_FILE_OURS, as the refusal lines give it, into `out`
// (`size` bytes, NUL-terminated): the owner is named by user name when the user database knows
// the uid ("owned by mallory, not by the node"), else by uid ("owned by uid 1001, ..."). Looks up
// the user: not for the per-frame path.
void log_file_describe(char *out, std::size_t size, LogFileVerdict verdict, const struct stat &st);

// Opens the log at `path` (shorter than LOG_FILE_PATH_MAX - 7).
// - What is there is opened without following a symbolic link, without creating and without
//   blocking, and written only when its fstat() is LOG_FILE_OURS.
// - Else one line on standard error names the path and the reason (the owner of another user's
//   file, also when the open itself was refused), and the file stays closed (fd -1): the node
//   runs on without a log.
// - A non-empty file of the node's (or one that other users may write) is replaced by a new
//   empty one with log_file_turn's exchange, so that the path is never free, and kept as path.1
//   when what is at path.1 is missing or LOG_FILE_OURS (else one line, and it is dropped:
//   "emptying it").
// - A missing file is created with O_EXCL and mode 0644 (less the umask).
LogFile log_file_open(const char *path);

// The turn:
// - a new empty file is made under a temporary name beside the log (O_CREAT|O_EXCL, mode 0644
//   less the umask) and exchanged with the log (renameat2 RENAME_EXCHANGE), so the path always
//   holds a file of the node's;
// - then the old log moves to kept_path when what is there is missing (without replacing what
//   appears meanwhile) or LOG_FILE_OURS, else it is dropped with one line "not kept ...;
//   emptying it";
// - one line on standard error says the turn;
// - when the new file cannot be made, the log is emptied in place if it is still
//   LOG_FILE_OURS, else the log runs on without a file (fd -1, one line).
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
