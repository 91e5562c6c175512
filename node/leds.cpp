#include "node/leds.h"

#include <cerrno>
#include <cstring>

#include "node/console.h"

void leds_start(PwmChannels &channels, const char *root)
{
    pwm_open_all_under(channels, root);
    for (int channel = 1; channel <= PWM_CHANNELS; channel++) {
        const PwmChannel ch = pwm_lookup(channels, channel);
        // Without any one of its files the node cannot tell that the LED shows the duty: with
        // the pin-mux `state` missing the pin may be muxed to another function. The LED is
        // left alone, and said to be so (its DTC shows it too).
        if (ch.open_errno != 0) {
            console_warn("LED%d not driven: %s: %s", channel, ch.open_failed_path,
                         std::strerror(ch.open_errno));
            continue;
        }
        pwm_set_period(channels, channel, PWM_PERIOD_NS_TEXT, sizeof PWM_PERIOD_NS_TEXT);
        pwm_set_duty(channels, channel, PWM_DUTY_OFF_NS);
        pwm_set_enable(channels, channel, 1);
    }
}

LedLine led_fault_step(bool &not_driven, bool written)
{
    // Equal means no change: success while driven (true == !false) or failure while undriven
    // (false == !true). A first failure compares false with !false and goes on.
    if (written == !not_driven)
        return LED_LINE_NONE;
    not_driven = !written;
    return written ? LED_LINE_DRIVEN_AGAIN : LED_LINE_NOT_DRIVEN;
}

void leds_refresh(PwmChannels &channels, LedFaults &faults, const std::uint8_t led[4])
{
    for (int n = 0; n < PWM_CHANNELS; n++) {
        const int duty_ns = led[n] ? PWM_DUTY_ON_NS : PWM_DUTY_OFF_NS;
        const PwmChannel &ch = channels.channel[n];
        // Nearly every pass: the channel holds the duty already and nothing is to be said.
        if (ch.duty_held == duty_ns && !faults.not_driven[n])
            continue;
        const ssize_t result = pwm_refresh_duty(channels, n + 1, duty_ns);
        if (ch.open_errno != 0 || ch.duty_fd < 0)
            continue;
        // A skipped write leaves the duty held; a failed or short one forgets it.
        const bool written = ch.duty_held != 0;
        switch (led_fault_step(faults.not_driven[n], written)) {
        case LED_LINE_NOT_DRIVEN:
            // A short write sets no errno of its own.
            console_warn("LED%d not driven: %s: %s", n + 1, ch.duty_path,
                         std::strerror(result < 0 ? errno : EIO));
            break;
        case LED_LINE_DRIVEN_AGAIN:
            console_say(CONSOLE_INFO, "LED%d driven again", n + 1);
            break;
        case LED_LINE_NONE:
            break;
        }
    }
}
