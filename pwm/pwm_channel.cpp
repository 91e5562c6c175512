#include "pwm/pwm_channel.h"

#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *OCP = "/sys/devices/platform/ocp/";
constexpr const char *CHIP7 = "48304000.epwmss/48304200.pwm/pwm/pwmchip7/";
constexpr const char *CHIP4 = "48302000.epwmss/48302200.pwm/pwm/pwmchip4/";

struct ChannelPaths {
    const char *pinmux; // under OCP
    const char *chip;   // under OCP
    const char *output; // under chip
};

constexpr ChannelPaths CHANNEL_PATHS[PWM_CHANNELS] = {
    {"ocp:P8_46_pinmux/state", CHIP7, "pwm-7:1/"},
    {"ocp:P8_34_pinmux/state", CHIP4, "pwm-4:1/"},
    {"ocp:P8_36_pinmux/state", CHIP4, "pwm-4:0/"},
    {"ocp:P8_45_pinmux/state", CHIP7, "pwm-7:0/"},
};

PwmChannel channels[PWM_CHANNELS] = {
    {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}};

// The duty text each channel's duty_cycle holds from our last successful write; 0 unknown.
int duty_written[PWM_CHANNELS] = {};

int channel_index(int channel)
{
    return (channel < 2 || channel > PWM_CHANNELS) ? 0 : channel - 1;
}

PwmChannel &channel_record(int channel)
{
    return channels[channel_index(channel)];
}

int duty_text(int duty)
{
    return duty == PWM_DUTY_ON ? PWM_DUTY_ON : PWM_DUTY_OFF;
}

int open_attribute(const char *root, const char *a, const char *b, const char *c)
{
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s%s%s%s%s", root, OCP, a, b, c);
    return open(path, O_RDWR);
}

// sysfs attributes want the whole value in one write at offset 0.
ssize_t rewrite(int fd, const char *bytes, size_t length)
{
    lseek(fd, 0, SEEK_SET);
    return write(fd, bytes, length);
}

ssize_t reread(int fd, char *buffer)
{
    lseek(fd, 0, SEEK_SET);
    return read(fd, buffer, PWM_READ_MAX);
}

} // namespace

void pwm_open_all_under(const char *root)
{
    for (int n = 0; n < PWM_CHANNELS; n++) {
        const ChannelPaths &p = CHANNEL_PATHS[n];
        PwmChannel &ch = channels[n];
        ch.pinmux_fd = open_attribute(root, p.pinmux, "", "");
        ch.enable_fd = open_attribute(root, p.chip, p.output, "enable");
        ch.period_fd = open_attribute(root, p.chip, p.output, "period");
        ch.polarity_fd = open_attribute(root, p.chip, p.output, "polarity");
        ch.duty_fd = open_attribute(root, p.chip, p.output, "duty_cycle");
        duty_written[n] = 0;
    }
}

void pwm_open_all()
{
    pwm_open_all_under("");
}

ssize_t pwm_set_period(int channel, const char *text, size_t length)
{
    return rewrite(channel_record(channel).period_fd, text, length);
}

ssize_t pwm_set_duty(int channel, int duty)
{
    // The NUL goes out too: these are the exact bytes the outputs were brought up with.
    const bool on = duty == PWM_DUTY_ON;
    const size_t length = on ? 4 : 3;
    const ssize_t n = rewrite(channel_record(channel).duty_fd, on ? "100" : "10", length);
    // Remember what the file now holds; after a failed write nothing is known.
    duty_written[channel_index(channel)] = n == static_cast<ssize_t>(length) ? duty_text(duty) : 0;
    return n;
}

ssize_t pwm_set_enable(int channel, int flag)
{
    return rewrite(channel_record(channel).enable_fd, flag ? "1" : "0", 1);
}

ssize_t pwm_enable(int channel)
{
    return rewrite(channel_record(channel).enable_fd, "1", 1);
}

ssize_t pwm_disable(int channel)
{
    return rewrite(channel_record(channel).enable_fd, "0", 1);
}

ssize_t pwm_select_pwm_mode(int channel)
{
    return rewrite(channel_record(channel).pinmux_fd, "pwm", 3);
}

ssize_t pwm_set_polarity_normal(int channel)
{
    return rewrite(channel_record(channel).polarity_fd, "normal", 6);
}

ssize_t pwm_get_period(int channel, char *buffer)
{
    return reread(channel_record(channel).period_fd, buffer);
}

ssize_t pwm_get_duty(int channel, char *buffer)
{
    return reread(channel_record(channel).duty_fd, buffer);
}

PwmChannel pwm_lookup(int channel)
{
    return channel_record(channel);
}

ssize_t pwm_refresh_duty(int channel, int duty)
{
    if (duty_written[channel_index(channel)] == duty_text(duty))
        return 0;
    return pwm_set_duty(channel, duty);
}
