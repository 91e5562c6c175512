// The status line on standard output, "LEDs: [o] [x] [x] [o] State: [2] SA: [127]\r": each
// pass shows the current line when it differs from the one on show, and writes nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest status line and its NUL.
inline constexpr std::size_t STATUS_LINE_MAX = 64;

// What the terminal shows now: the last line that was written whole, and the readings it was
// formatted from (or last found to format to it). Empty before the first.
struct StatusDisplay {
    char shown[STATUS_LINE_MAX];
    std::size_t shown_length;
    std::uint8_t shown_led[4];
    int shown_state;
    std::uint8_t shown_address;
};

// Formats the status line into `out` (STATUS_LINE_MAX bytes), NUL-terminated: each lamp "o"
// when on (non-zero) and "x" when off, `state` in decimal, `address` with at least three
// digits. Ends in a carriage return, no line feed. Returns its length without the NUL.
int node_format_status(char *out, const std::uint8_t led[4], int state, std::uint8_t address);

// Writes the status line for `led`, `state` and `address` to descriptor `fd` through the
// console when it differs from the line on show, and makes it the line on show when the write
// took it whole. A line that could not be written leaves `display` as it was, so a later call
// writes the then current line. True when the line is on show afterwards.
bool status_line_show(StatusDisplay &display, int fd, const std::uint8_t led[4], int state,
                      std::uint8_t address);
