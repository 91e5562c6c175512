#include "node/frame_log.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

} // namespace

FrameLog frame_log_open(const char *path)
{
    FrameLog log = FRAME_LOG_CLOSED;
    const char *reason = nullptr;
    const int fd = open_regular_file(path, reason);
    if (fd >= 0) {
        log.stream = fdopen(fd, "w");
        if (!log.stream) {
            reason = std::strerror(errno);
            close(fd);
        }
    }
    if (!log.stream)
        std::fprintf(stderr, "%s: frame log %s: %s; running without it\n",
                     program_invocation_short_name, path, reason);
    return log;
}

int frame_log_format(char *out, const char *time_text, const can_frame &frame)
{
    const unsigned char *d = frame.data;
    return std::snprintf(out, FRAME_LOG_ENTRY_MAX,
                         "%s [%s]: ID:%08X DATA:%02X%02X%02X%02X%02X%02X%02X%02X\n", time_text,
                         "CAN", frame.can_id, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

void frame_log_write(FrameLog &log, std::time_t now, const can_frame &frame)
{
    if (!log.stream)
        return;
    // ctime() consults the time zone on every call; the text only changes once a second.
    if (now != log.cached_time) {
        const char *text = std::ctime(&now);
        std::snprintf(log.cached_text, sizeof log.cached_text, "%s", text ? text : "?\n");
        log.cached_time = now;
    }
    char entry[FRAME_LOG_ENTRY_MAX];
    const int n = frame_log_format(entry, log.cached_text, frame);
    if (n > 0)
        std::fwrite(entry, 1, static_cast<std::size_t>(n), log.stream);
}

void frame_log_close(FrameLog &log)
{
    if (log.stream)
        std::fclose(log.stream);
    log.stream = nullptr;
}
