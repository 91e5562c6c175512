#include "node/frame_log.h"

#include <cerrno>
#include <cstring>

#include "node/console.h"
#include "node/log_file.h"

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
    log.file = log_file_open(path);
    return log;
}

int frame_log_format(char *out, const char *time_text, const can_frame &frame)
{
    return static_cast<int>(format_entry(out, time_text, strnlen(time_text, TIME_TEXT_MAX), frame));
}

void frame_log_write(FrameLog &log, std::time_t now, const can_frame &frame)
{
    if (log.file.fd < 0)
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
        if (log.file.fd < 0)
            return;
    }
    if (sizeof log.buffer - log.buffered < needed) {
        if (!log.losing) {
            console_warn("frame log %s: %s; dropping entries until they can be written",
                         log.file.path, std::strerror(log.write_error));
            log.losing = true;
        }
        log.lost++;
        return;
    }
    log.buffered +=
        format_entry(log.buffer + log.buffered, log.cached_text, log.cached_length, frame);
    log.buffered_entries++;
}

bool frame_log_flush(FrameLog &log)
{
    if (log.file.fd < 0 || log.buffered == 0)
        return true;
    if (log.file.file_bytes > 0 && log.file.file_bytes + log.buffered > log.bound_bytes) {
        log_file_turn(log.file);
        if (log.file.fd < 0)
            return true;
    }
    const std::size_t written = log_file_write(log.file, log.buffer, log.buffered, log.write_error);
    if (written == log.buffered) {
        log.file.file_bytes += log.buffered;
        log.buffered = 0;
        log.written_entries += log.buffered_entries;
        log.buffered_entries = 0;
        if (log.losing) {
            console_warn("frame log %s: writing again; %llu entries lost", log.file.path,
                         static_cast<unsigned long long>(log.lost));
            log.losing = false;
            log.lost = 0;
        }
        return true;
    }
    // The disk is full (or failing): keep what went out whole, the rest waits in the buffer.
    const std::size_t whole = whole_entries(log.buffer, written);
    log_file_keep(log.file, written, whole);
    const std::uint64_t entries = entries_in(log.buffer, whole);
    log.written_entries += entries;
    log.buffered_entries -= entries;
    log.buffered -= whole;
    std::memmove(log.buffer, log.buffer + whole, log.buffered);
    return false;
}

void frame_log_close(FrameLog &log)
{
    if (log.file.fd < 0)
        return;
    if (!frame_log_flush(log))
        console_warn("frame log %s: %s; %llu entries not written", log.file.path,
                     std::strerror(log.write_error),
                     static_cast<unsigned long long>(entries_in(log.buffer, log.buffered)));
    log_file_close(log.file);
}
