#include "node/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "node/console.h"

namespace {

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
const char *move_to_kept(const LogFile &file)
{
    struct stat st {};
    if (lstat(file.kept_path, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return "is a symbolic link";
        if (S_ISDIR(st.st_mode))
            return "is a directory";
        if (!S_ISREG(st.st_mode))
            return "not a regular file";
        if (unlink(file.kept_path) < 0)
            return std::strerror(errno);
    } else if (errno != ENOENT) {
        return std::strerror(errno);
    }
    if (renameat2(AT_FDCWD, file.path, AT_FDCWD, file.kept_path, RENAME_NOREPLACE) < 0)
        return std::strerror(errno);
    return nullptr;
}

void report_not_kept(const LogFile &file, const char *why)
{
    console_warn("frame log %s: not kept as %s: %s; emptying it", file.path, file.kept_path, why);
}

// Keeps a non-empty regular file at the log's path; what is not a regular file is left to
// open_regular_file to refuse.
void keep_previous_log(const LogFile &file)
{
    struct stat st {};
    if (lstat(file.path, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return;
    if (const char *why = move_to_kept(file))
        report_not_kept(file, why);
}

void report_refused(const LogFile &file, const char *reason)
{
    console_warn("frame log %s: %s; running without it", file.path, reason);
}

} // namespace

LogFile log_file_open(const char *path)
{
    LogFile file = LOG_FILE_CLOSED;
    const std::size_t length = std::strlen(path);
    if (length + 3 > LOG_FILE_PATH_MAX) {
        std::memcpy(file.path, path, LOG_FILE_PATH_MAX - 1);
        report_refused(file, std::strerror(ENAMETOOLONG));
        return file;
    }
    std::memcpy(file.path, path, length + 1);
    std::memcpy(file.kept_path, path, length);
    std::memcpy(file.kept_path + length, ".1", 3);

    keep_previous_log(file);
    const char *reason = nullptr;
    file.fd = open_regular_file(file.path, reason);
    if (file.fd < 0)
        report_refused(file, reason);
    return file;
}

void log_file_turn(LogFile &file)
{
    const std::uint64_t turned_bytes = file.file_bytes;
    if (const char *why = move_to_kept(file)) {
        report_not_kept(file, why);
        if (ftruncate(file.fd, 0) == 0)
            file.file_bytes = 0;
        return;
    }
    close(file.fd);
    file.file_bytes = 0;
    const char *reason = nullptr;
    file.fd = open_regular_file(file.path, reason);
    if (file.fd < 0) {
        report_refused(file, reason);
        return;
    }
    console_say(CONSOLE_INFO, "frame log %s: %llu bytes kept as %s; starting again", file.path,
                static_cast<unsigned long long>(turned_bytes), file.kept_path);
}

std::size_t log_file_write(LogFile &file, const char *bytes, std::size_t length, int &error)
{
    // One write as a rule; only a short one is followed by another, which tells why.
    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = pwrite(file.fd, bytes + written, length - written,
                                 static_cast<off_t>(file.file_bytes + written));
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
    }
    return written;
}

void log_file_keep(LogFile &file, std::size_t written, std::size_t whole)
{
    if (written > whole && ftruncate(file.fd, static_cast<off_t>(file.file_bytes + whole)) < 0) {
        // The torn tail stays until the next write goes over it.
    }
    file.file_bytes += whole;
}

void log_file_close(LogFile &file)
{
    if (file.fd >= 0)
        close(file.fd);
    file.fd = -1;
}
