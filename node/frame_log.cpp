#include "node/frame_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "node/console.h"

namespace {

// A test build may start with a small bound to see the log turn; the node ships with the
// constant.
#ifdef LIGHTNODE_TEST_LOG_BOUND_BYTES
constexpr std::uint64_t INITIAL_BOUND_BYTES = LIGHTNODE_TEST_LOG_BOUND_BYTES;
#else
constexpr std::uint64_t INITIAL_BOUND_BYTES = FRAME_LOG_BOUND_BYTES;
#endif

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// " [CAN]: ID:" 8 hex " DATA:" 16 hex "\n"
constexpr std::size_t FRAME_LINE_LENGTH = 42;
constexpr std::size_t TIME_TEXT_MAX = FRAME_LOG_ENTRY_MAX - 1 - FRAME_LINE_LENGTH;

// /tmp is writable by every local user: someone may have put a link, a FIFO or a device there.
// Returns the descriptor, or -1 with `reason` set.
int open_regular_file(const char *path, const char *&reason)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        close(fd);
        return -1;
    }
    // Empty it only once we know it is a regular file; blocking writes from here on.
    if (ftruncate(fd, 0) < 0 || fcntl(fd, F_SETFL, 0) < 0) {
        reason = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Moves the log to its kept path. rename() would replace a symbolic link or an empty
// directory there, so only a regular file is removed first, and the move itself never
// replaces what may have appeared meanwhile. Returns nullptr, or why the log was not moved.
const char *move_to_kept(const FrameLog &log)
{
    struct stat st {};
    if (lstat(log.kept_path, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return "is a symbolic link";
        if (S_ISDIR(st.st_mode))
            return "is a directory";
        if (!S_ISREG(st.st_mode))
            return "not a regular file";
        if (unlink(log.kept_path) < 0)
            return std::strerror(errno);
    } else if (errno != ENOENT) {
        return std::strerror(errno);
    }
    if (renameat2(AT_FDCWD, log.path, AT_FDCWD, log.kept_path, RENAME_NOREPLACE) < 0)
        return std::strerror(errno);
    return nullptr;
}

// Keeps a non-empty regular file at the log's path; what is not a regular file is left to
// open_regular_file to refuse.
void keep_previous_log(const FrameLog &log)
{
    struct stat st {};
    if (lstat(log.path, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return;
    if (const char *why = move_to_kept(log))
        console_warn("frame log %s: not kept as %s: %s; emptying it", log.path, log.kept_path, why);
}

void report_refused(const FrameLog &log, const char *reason)
{
    console_warn("frame log %s: %s; running without it", log.path, reason);
}

// Starts a new file once the current one has reached its bound.
void turn(FrameLog &log)
{
    const std::uint64_t turned_bytes = log.file_bytes;
    if (const char *why = move_to_kept(log)) {
        console_warn("frame log %s: not kept as %s: %s; emptying it", log.path, log.kept_path, why);
        if (ftruncate(log.fd, 0) == 0)
            log.file_bytes = 0;
        return;
    }
    close(log.fd);
    log.file_bytes = 0;
    const char *reason = nullptr;
    log.fd = open_regular_file(log.path, reason);
    if (log.fd < 0) {
        report_refused(log, reason);
        return;
    }
    console_warn("frame log %s: %llu bytes kept as %s; starting again", log.path,
                 static_cast<unsigned long long>(turned_bytes), log.kept_path);
}

// Whether the byte at `end` closes an entry: the newline of a frame line. The time text may
// lack its own newline (ctime() of an absurd year does not fit the cache).
bool ends_entry(const char *text, std::size_t end)
{
    return text[end] == '\n' && end + 1 >= FRAME_LINE_LENGTH &&
           std::memcmp(text + end + 1 - FRAME_LINE_LENGTH, " [CAN]: ID:", 11) == 0;
}

// The length of the whole entries among the first `length` bytes of `text`.
std::size_t whole_entries(const char *text, std::size_t length)
{
    std::size_t whole = 0;
    for (std::size_t i = 0; i < length; i++) {
        if (ends_entry(text, i))
            whole = i + 1;
    }
    return whole;
}

std::uint64_t entries_in(const char *text, std::size_t length)
{
    std::uint64_t entries = 0;
    for (std::size_t i = 0; i < length; i++)
        entries += ends_entry(text, i);
    return entries;
}

char *put_hex(char *out, std::uint32_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = HEX_DIGITS[(value >> shift) & 0xF];
    return out;
}

std::size_t format_entry(char *out, const char *time_text, std::size_t time_length,
                         const can_frame &frame)
{
    std::memcpy(out, time_text, time_length);
    char *p = out + time_length;
    std::memcpy(p, " [CAN]: ID:", 11);
    p = put_hex(p + 11, frame.can_id, 8);
    std::memcpy(p, " DATA:", 6);
    p += 6;
    for (const std::uint8_t byte : frame.data)
        p = put_hex(p, byte, 2);
    *p++ = '\n';
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

} // namespace

FrameLog frame_log_open(const char *path)
{
    FrameLog log = FRAME_LOG_CLOSED;
    log.bound_bytes = INITIAL_BOUND_BYTES;
    const std::size_t length = std::strlen(path);
    if (length + 3 > FRAME_LOG_PATH_MAX) {
        std::memcpy(log.path, path, FRAME_LOG_PATH_MAX - 1);
        report_refused(log, std::strerror(ENAMETOOLONG));
        return log;
    }
    std::memcpy(log.path, path, length + 1);
    std::memcpy(log.kept_path, path, length);
    std::memcpy(log.kept_path + length, ".1", 3);

    keep_previous_log(log);
    const char *reason = nullptr;
    log.fd = open_regular_file(log.path, reason);
    if (log.fd < 0)
        report_refused(log, reason);
    return log;
}

int frame_log_format(char *out, const char *time_text, const can_frame &frame)
{
    return static_cast<int>(format_entry(out, time_text, strnlen(time_text, TIME_TEXT_MAX), frame));
}

void frame_log_write(FrameLog &log, std::time_t now, const can_frame &frame)
{
    if (log.fd < 0)
        return;
    // ctime() consults the time zone on every call; the text only changes once a second.
    if (now != log.cached_time) {
        const char *text = std::ctime(&now);
        if (!text)
            text = "?\n";
        log.cached_length = strnlen(text, sizeof log.cached_text - 1);
        std::memcpy(log.cached_text, text, log.cached_length);
        log.cached_text[log.cached_length] = '\0';
        log.cached_time = now;
    }
    // format_entry also writes a NUL after the entry.
    const std::size_t needed = log.cached_length + FRAME_LINE_LENGTH + 1;
    if (sizeof log.buffer - log.buffered < needed) {
        frame_log_flush(log);
        if (log.fd < 0)
            return;
    }
    if (sizeof log.buffer - log.buffered < needed) {
        if (!log.losing) {
            console_warn("frame log %s: %s; dropping entries until they can be written", log.path,
                         std::strerror(log.write_error));
            log.losing = true;
        }
        log.lost++;
        return;
    }
    log.buffered +=
        format_entry(log.buffer + log.buffered, log.cached_text, log.cached_length, frame);
}

bool frame_log_flush(FrameLog &log)
{
    if (log.fd < 0 || log.buffered == 0)
        return true;
    if (log.file_bytes > 0 && log.file_bytes + log.buffered > log.bound_bytes) {
        turn(log);
        if (log.fd < 0)
            return true;
    }
    // One write as a rule; only a short one is followed by another, which tells why.
    std::size_t written = 0;
    while (written < log.buffered) {
        const ssize_t n = pwrite(log.fd, log.buffer + written, log.buffered - written,
                                 static_cast<off_t>(log.file_bytes + written));
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            log.write_error = n < 0 ? errno : ENOSPC;
            break;
        }
    }
    if (written == log.buffered) {
        log.file_bytes += log.buffered;
        log.buffered = 0;
        if (log.losing) {
            console_warn("frame log %s: writing again; %llu entries lost", log.path,
                         static_cast<unsigned long long>(log.lost));
            log.losing = false;
            log.lost = 0;
        }
        return true;
    }
    // The disk is full (or failing): keep what went out whole, the rest waits in the buffer.
    const std::size_t whole = whole_entries(log.buffer, written);
    if (written > whole && ftruncate(log.fd, static_cast<off_t>(log.file_bytes + whole)) < 0) {
        // The torn tail stays until the next write goes over it.
    }
    log.file_bytes += whole;
    log.buffered -= whole;
    std::memmove(log.buffer, log.buffer + whole, log.buffered);
    return false;
}

void frame_log_close(FrameLog &log)
{
    if (log.fd < 0)
        return;
    if (!frame_log_flush(log))
        console_warn("frame log %s: %s; %llu entries not written", log.path,
                     std::strerror(log.write_error),
                     static_cast<unsigned long long>(entries_in(log.buffer, log.buffered)));
    close(log.fd);
    log.fd = -1;
}
