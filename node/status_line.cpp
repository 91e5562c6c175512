#include "node/status_line.h"

#include <cstring>

#include "node/console.h"
#include "node/text_put.h"

namespace {

char *put_lamp(char *out, std::uint8_t led)
{
    *out++ = '[';
    *out++ = led ? 'o' : 'x';
    *out++ = ']';
    return out;
}

// "%0*d" of `value`: the sign, then at least `min_digits` digits.
char *put_decimal(char *out, long long value, int min_digits)
{
    unsigned long long magnitude = static_cast<unsigned long long>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;
    }
    return text_put_unsigned(out, magnitude, min_digits, false);
}

void remember_readings(StatusDisplay &display, const std::uint8_t led[4], int state,
                       std::uint8_t address)
{
    std::memcpy(display.shown_led, led, sizeof display.shown_led);
    display.shown_state = state;
    display.shown_address = address;
}

} // namespace

int node_format_status(char *out, const std::uint8_t led[4], int state, std::uint8_t address)
{
    // At most 53 characters: 30 fixed before the state, 11 for any int, 12 after it.
    char *p = text_put(out, "LEDs: ");
    for (int n = 0; n < 4; n++) {
        p = put_lamp(p, led[n]);
        *p++ = ' ';
    }
    p = text_put(p, "State: [");
    p = put_decimal(p, state, 1);
    p = text_put(p, "] SA: [");
    p = put_decimal(p, address, 3);
    p = text_put(p, "]\r");
    *p = '\0';
    return static_cast<int>(p - out);
}

bool status_line_show(StatusDisplay &display, int fd, const std::uint8_t led[4], int state,
                      std::uint8_t address)
{
    // Every pass asks, and the readings seldom change: the line is formatted only when they do.
    if (display.shown_length > 0 && state == display.shown_state &&
        address == display.shown_address &&
        std::memcmp(led, display.shown_led, sizeof display.shown_led) == 0)
        return true;
    char line[STATUS_LINE_MAX];
    const std::size_t length =
        static_cast<std::size_t>(node_format_status(line, led, state, address));
    if (length == display.shown_length && std::memcmp(line, display.shown, length) == 0) {
        remember_readings(display, led, state, address);
        return true;
    }
    if (!console_write(fd, line, length))
        return false;
    std::memcpy(display.shown, line, length + 1);
    display.shown_length = length;
    remember_readings(display, led, state, address);
    return true;
}
