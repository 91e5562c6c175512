#include "node/log_file.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include "node/console.h"

namespace {

// ".XXXXXX" after the path, for the new file of a turn.
constexpr std::size_t TEMP_SUFFIX_LENGTH = 7;

// Room for a reason with a user name in it.
constexpr std::size_t REASON_MAX = 160;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void copy_reason(char *out, std::size_t size, const char *text)
{
    (void)std::snprintf(out, size, "%s", text);
}

// An unguessable name beside the log, so that nobody can put something there first on purpose.
void make_temp_name(char *out, const char *path, unsigned attempt)
{
    static constexpr char LETTERS[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<std::uint64_t>(now.tv_nsec) * 6364136223846793005ULL +
               static_cast<std::uint64_t>(getpid()) * 1442695040888963407ULL + attempt;
    }
    const std::size_t length = std::strlen(path);
    std::memcpy(out, path, length + 1);
    char *p = out + length;
    *p++ = '.';
    for (std::size_t i = 1; i < TEMP_SUFFIX_LENGTH; i++) {
        *p++ = LETTERS[bits % (sizeof LETTERS - 1)];
        bits /= sizeof LETTERS - 1;
    }
    *p = '\0';
}

// A new empty file of the node's under a temporary name beside the log. Returns the descriptor,
// or -1 with errno set.
int create_temp(const LogFile &file, char (&temp)[LOG_FILE_PATH_MAX])
{
    for (unsigned attempt = 0; attempt < 16; attempt++) {
        make_temp_name(temp, file.path, attempt);
        const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The old log, now at `temp`, moves to the kept path, or is dropped. Returns true when kept,
// else false with `why`.
bool keep_old(const LogFile &file, const char *temp, char *why, std::size_t size)
{
    struct stat kept {};
    if (lstat(file.kept_path, &kept) < 0) {
        if (errno == ENOENT &&
            renameat2(AT_FDCWD, temp, AT_FDCWD, file.kept_path, RENAME_NOREPLACE) == 0)
            return true;
        // Something appeared meanwhile (EEXIST): it is left alone.
        copy_reason(why, size, std::strerror(errno));
        unlink(temp);
        return false;
    }
    const LogFileVerdict verdict = log_file_judge(kept, geteuid());
    if (verdict != LOG_FILE_OURS) {
        log_file_describe(why, size, verdict, kept);
        unlink(temp);
        return false;
    }
    // An exchange rather than rename(): what comes back must be the file judged, or it goes back.
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, file.kept_path, RENAME_EXCHANGE) < 0) {
        copy_reason(why, size, std::strerror(errno));
        unlink(temp);
        return false;
    }
    struct stat back {};
    if (lstat(temp, &back) == 0 && same_file(back, kept)) {
        unlink(temp);
        return true;
    }
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, file.kept_path, RENAME_EXCHANGE) == 0)
        unlink(temp);
    copy_reason(why, size, "changed meanwhile");
    return false;
}

struct Replaced {
    int fd;               // the new file at the path; -1: none
    bool moved_away;      // with fd -1: the old log was no longer at the path
    bool kept;            // the old log is at the kept path
    char why[REASON_MAX]; // with fd -1: why there is no new file; else why not kept
};

// Puts a new empty file in the place of the old log (`old`, its fstat) without ever leaving
// the path free, then keeps the old one (when `keep`) or drops it. With fd -1 nothing changed.
Replaced replace_log(const LogFile &file, const struct stat &old, bool keep)
{
    Replaced r{-1, false, false, {}};
    char temp[LOG_FILE_PATH_MAX];
    const int fd = create_temp(file, temp);
    if (fd < 0) {
        copy_reason(r.why, sizeof r.why, std::strerror(errno));
        return r;
    }
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, file.path, RENAME_EXCHANGE) < 0) {
        copy_reason(r.why, sizeof r.why, std::strerror(errno));
        unlink(temp);
        close(fd);
        return r;
    }
    struct stat swapped {};
    if (lstat(temp, &swapped) < 0 || !same_file(swapped, old)) {
        // Someone else's file was at the path: it goes back, untouched.
        if (renameat2(AT_FDCWD, temp, AT_FDCWD, file.path, RENAME_EXCHANGE) == 0) {
            unlink(temp);
            close(fd);
            r.moved_away = true;
            copy_reason(r.why, sizeof r.why, "replaced by another file");
            return r;
        }
        r.fd = fd; // the path holds the new file after all; what came out is left where it is
        copy_reason(r.why, sizeof r.why, "replaced by another file");
        return r;
    }
    r.fd = fd;
    if (!keep) {
        unlink(temp);
        return r;
    }
    r.kept = keep_old(file, temp, r.why, sizeof r.why);
    return r;
}

void report_not_kept(const LogFile &file, const char *why)
{
    console_warn("frame log %s: not kept as %s: %s; emptying it", file.path, file.kept_path, why);
}

void report_refused(const LogFile &file, const char *reason)
{
    console_warn("frame log %s: %s; running without it", file.path, reason);
}

// Why the open of what is at the path failed: another user's regular file that the node may not
// open (mode 0600) is named by its owner.
void describe_open_error(const LogFile &file, int error, char *why, std::size_t size)
{
    if (error == ELOOP) {
        copy_reason(why, size, "is a symbolic link");
        return;
    }
    struct stat st {};
    if (lstat(file.path, &st) == 0 && log_file_judge(st, geteuid()) == LOG_FILE_OTHER_OWNER) {
        log_file_describe(why, size, LOG_FILE_OTHER_OWNER, st);
        return;
    }
    copy_reason(why, size, std::strerror(error));
}

// The node's own file found at the path at start-up (`fd`, its fstat `st`): an empty one is
// used as it is, else a new one takes its place. Returns the descriptor, or -1 with `why`.
int start_afresh(const LogFile &file, int fd, const struct stat &st, char *why, std::size_t size)
{
    // Other users may hold a file open that they could write; such a file is not reused.
    if (st.st_size == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return fd;
    const Replaced r = replace_log(file, st, st.st_size > 0);
    if (r.fd >= 0) {
        close(fd);
        if (st.st_size > 0 && !r.kept)
            report_not_kept(file, r.why);
        return r.fd;
    }
    if (r.moved_away) {
        copy_reason(why, size, r.why);
        close(fd);
        return -1;
    }
    // No new file could be made: the node's own file is emptied where it is.
    if (st.st_size > 0)
        report_not_kept(file, r.why);
    if (ftruncate(fd, 0) < 0) {
        copy_reason(why, size, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The log at start-up: what is at the path is opened without creating it, so a file of another
// user is never truncated and the sticky /tmp rules (fs.protected_regular) never come into it;
// only a missing file is created, exclusively. Returns the descriptor, or -1 with `why`.
int open_own(const LogFile &file, char *why, std::size_t size)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = open(file.path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(file.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0)
                return fd;
            if (errno == EEXIST)
                continue; // made meanwhile: judged on the next round
            copy_reason(why, size, std::strerror(errno));
            return -1;
        }
        if (fd < 0) {
            describe_open_error(file, errno, why, size);
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) < 0 || fcntl(fd, F_SETFL, 0) < 0) {
            copy_reason(why, size, std::strerror(errno));
            close(fd);
            return -1;
        }
        const LogFileVerdict verdict = log_file_judge(st, geteuid());
        if (verdict != LOG_FILE_OURS) {
            log_file_describe(why, size, verdict, st);
            close(fd);
            return -1;
        }
        return start_afresh(file, fd, st, why, size);
    }
    copy_reason(why, size, std::strerror(EEXIST));
    return -1;
}

} // namespace

LogFileVerdict log_file_judge(const struct stat &st, uid_t node_uid)
{
    if (S_ISLNK(st.st_mode))
        return LOG_FILE_SYMLINK;
    if (S_ISDIR(st.st_mode))
        return LOG_FILE_DIRECTORY;
    if (!S_ISREG(st.st_mode))
        return LOG_FILE_NOT_REGULAR;
    if (st.st_uid != node_uid)
        return LOG_FILE_OTHER_OWNER;
    if (st.st_nlink != 1)
        return LOG_FILE_LINKED;
    return LOG_FILE_OURS;
}

void log_file_describe(char *out, std::size_t size, LogFileVerdict verdict, const struct stat &st)
{
    switch (verdict) {
    case LOG_FILE_OURS:
        copy_reason(out, size, "the node's own file");
        return;
    case LOG_FILE_SYMLINK:
        copy_reason(out, size, "is a symbolic link");
        return;
    case LOG_FILE_DIRECTORY:
        copy_reason(out, size, "is a directory");
        return;
    case LOG_FILE_NOT_REGULAR:
        copy_reason(out, size, "not a regular file");
        return;
    case LOG_FILE_OTHER_OWNER: {
        passwd entry{};
        passwd *found = nullptr;
        char names[1024];
        if (getpwuid_r(st.st_uid, &entry, names, sizeof names, &found) == 0 && found)
            (void)std::snprintf(out, size, "owned by %s (uid %ju), not by the node", found->pw_name,
                                static_cast<std::uintmax_t>(st.st_uid));
        else
            (void)std::snprintf(out, size, "owned by uid %ju, not by the node",
                                static_cast<std::uintmax_t>(st.st_uid));
        return;
    }
    case LOG_FILE_LINKED:
        (void)std::snprintf(out, size, "has %ju hard links",
                            static_cast<std::uintmax_t>(st.st_nlink));
        return;
    }
}

LogFile log_file_open(const char *path)
{
    LogFile file = LOG_FILE_CLOSED;
    const std::size_t length = std::strlen(path);
    if (length + TEMP_SUFFIX_LENGTH + 1 > LOG_FILE_PATH_MAX) {
        std::memcpy(file.path, path, std::min(length, LOG_FILE_PATH_MAX - 1));
        report_refused(file, std::strerror(ENAMETOOLONG));
        return file;
    }
    std::memcpy(file.path, path, length + 1);
    std::memcpy(file.kept_path, path, length);
    std::memcpy(file.kept_path + length, ".1", 3);

    char why[REASON_MAX];
    file.fd = open_own(file, why, sizeof why);
    if (file.fd < 0)
        report_refused(file, why);
    return file;
}

void log_file_turn(LogFile &file)
{
    const std::uint64_t turned_bytes = file.file_bytes;
    struct stat old {};
    if (fstat(file.fd, &old) < 0) {
        report_refused(file, std::strerror(errno));
        log_file_close(file);
        return;
    }
    const Replaced r = replace_log(file, old, true);
    if (r.fd < 0) {
        // Without a new file the log can only start again in place, and only in the node's own.
        if (!r.moved_away && log_file_judge(old, geteuid()) == LOG_FILE_OURS &&
            ftruncate(file.fd, 0) == 0) {
            report_not_kept(file, r.why);
            file.file_bytes = 0;
            return;
        }
        report_refused(file, r.why);
        log_file_close(file);
        return;
    }
    close(file.fd);
    file.fd = r.fd;
    file.file_bytes = 0;
    if (!r.kept) {
        report_not_kept(file, r.why);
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
