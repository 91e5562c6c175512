#include "node/leds.h"

#include <cstring>

#include "node/console.h"

void leds_start(PwmChannels &channels, const char *root)
{
    pwm_open_all_under(channels, root);
    for (int channel = 1; channel <= PWM_CHANNELS; channel++) {
        const PwmChannel ch = pwm_lookup(channels, channel);
        if (ch.open_errno != 0)
            console_warn("LED%d not driven: %s: %s", channel, ch.open_failed_path,
                         std::strerror(ch.open_errno));
        pwm_set_period(channels, channel, PWM_PERIOD_NS_TEXT, sizeof PWM_PERIOD_NS_TEXT);
        pwm_set_duty(channels, channel, PWM_DUTY_OFF_NS);
        pwm_set_enable(channels, channel, 1);
    }
}

void leds_refresh(PwmChannels &channels, const std::uint8_t led[4])
{
    for (int n = 0; n < PWM_CHANNELS; n++)
        pwm_refresh_duty(channels, n + 1, led[n] ? PWM_DUTY_ON_NS : PWM_DUTY_OFF_NS);
}
