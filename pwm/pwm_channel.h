// The four PWM LED channels: sysfs attribute files, each opened once and rewritten at offset 0.
//
// Channel n (1..4) drives LED n. Every operation works on the caller's channel table (the node
// keeps one in its Node record) and takes a channel number: 2, 3 and 4 map to themselves and
// every other number to channel 1; that is no error. The operations are valid after
// pwm_open_all and return what the one write or read returned (-1 on failure, also for a file
// that did not open); nothing is retried or reopened. Times on the outputs are sysfs units,
// nanoseconds. Used from one thread only.
#pragma once

#include <climits>

#include <sys/types.h>

inline constexpr int PWM_CHANNELS = 4;
inline constexpr int PWM_DUTY_ON_NS = 100; // any other duty is written as the off duty
inline constexpr int PWM_DUTY_OFF_NS = 10;
inline constexpr char PWM_PERIOD_NS_TEXT[] = "1000"; // written with its NUL
inline constexpr int PWM_READ_MAX = 100;             // bytes the get operations read at most

// -1 in a descriptor: the file is not open.
struct PwmChannel {
    int pinmux_fd = -1;   // the header pin's pin-mux `state`
    int period_fd = -1;   // `period`
    int duty_fd = -1;     // `duty_cycle`
    int polarity_fd = -1; // `polarity`
    int enable_fd = -1;   // `enable`
    int duty_held = 0;    // the duty `duty_cycle` holds from our last successful write; 0 unknown
    // The duty is not on the LED: a file of the channel did not open, or the last duty write
    // of pwm_refresh_duty did not go through.
    bool failing = false;
    int open_errno = 0; // why the first of its files that did not open failed; 0 all opened
    char open_failed_path[PATH_MAX] = {}; // that file
    char duty_path[PATH_MAX] = {};        // the path `duty_cycle` was opened by, for reports
};

// The channel table, channel n at channel[n - 1]. A table as built (PwmChannels{}) has no
// file open; pwm_open_all opens them, and the table owns them from then on.
struct PwmChannels {
    PwmChannel channel[PWM_CHANNELS];
};

// Opens the 20 files of the channel table O_RDWR, in table order, never through a symbolic
// link (sysfs attributes are none).
// - A file that does not open leaves -1 in its field; the channel's first such file and its
//   errno are kept, and the channel is `failing` for good (pwm_refresh_duty never writes it).
//   The others are still opened.
// - Returns the number of channels with a file that did not open.
int pwm_open_all(PwmChannels &channels);

// The same with every path put under `root` (a directory standing in for sysfs in tests).
int pwm_open_all_under(PwmChannels &channels, const char *root);

// Closes every open file of the table and forgets what the channels held.
void pwm_close_all(PwmChannels &channels);

// Writes exactly `length` bytes of `text` to `period`.
ssize_t pwm_set_period(PwmChannels &channels, int channel, const char *text, size_t length);
// PWM_DUTY_ON_NS writes "100" and a NUL (4 bytes), any other duty "10" and a NUL (3 bytes).
ssize_t pwm_set_duty(PwmChannels &channels, int channel, int duty_ns);
// flag non-zero writes "1", zero writes "0" (1 byte, no NUL).
ssize_t pwm_set_enable(PwmChannels &channels, int channel, int flag);
ssize_t pwm_enable(PwmChannels &channels, int channel);
ssize_t pwm_disable(PwmChannels &channels, int channel);
ssize_t pwm_select_pwm_mode(PwmChannels &channels,
                            int channel); // "pwm" to the pin-mux state (3 bytes)
ssize_t pwm_set_polarity_normal(PwmChannels &channels, int channel); // "normal" (6 bytes)
// Read up to PWM_READ_MAX bytes into `buffer` (at least that large); not NUL-terminated.
ssize_t pwm_get_period(PwmChannels &channels, int channel, char *buffer);
ssize_t pwm_get_duty(PwmChannels &channels, int channel, char *buffer);
// A copy of the channel's record.
PwmChannel pwm_lookup(const PwmChannels &channels, int channel);

// The node's duty write of every pass (each attribute write goes through the PWM driver):
// - skipped (0) when the channel's last duty write since pwm_open_all succeeded with the same
//   text;
// - else pwm_set_duty and its result: a write that did not take the whole text sets the
//   channel's `failing` (the next refresh writes again), one that did clears it;
// - a channel with a file that did not open is not written at all: -1, errno its open_errno.
//   Without its pin-mux `state` the pin may not be muxed to the PWM output, so a duty written
//   would show on no LED.
ssize_t pwm_refresh_duty(PwmChannels &channels, int channel, int duty_ns);
