#include "pwm/pwm_channel.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>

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

int channel_index(int channel)
{
    return (channel < 2 || channel > PWM_CHANNELS) ? 0 : channel - 1;
}

PwmChannel &channel_record(PwmChannels &channels, int channel)
{
    return channels.channel[channel_index(channel)];
}

// Off is every duty but on, so two duties hold the same text when both are on or both off.
int duty_as_written(int duty_ns)
{
    return duty_ns == PWM_DUTY_ON_NS ? PWM_DUTY_ON_NS : PWM_DUTY_OFF_NS;
}

int open_attribute(PwmChannel &ch, const char *root, const char *a, const char *b, const char *c,
                   char (&path)[PATH_MAX])
{
    const int length = std::snprintf(path, sizeof path, "%s%s%s%s%s", root, OCP, a, b, c);
    // A cut path could name another file: it is not opened.
    const bool fits = length >= 0 && static_cast<std::size_t>(length) < sizeof path;
    const int fd = fits ? open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0 && ch.open_errno == 0) {
        ch.open_errno = fits ? errno : ENAMETOOLONG;
        // Both buffers are PATH_MAX bytes: the copy is whole.
        (void)std::snprintf(ch.open_failed_path, sizeof ch.open_failed_path, "%s", path);
    }
    return fd;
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

int pwm_open_all_under(PwmChannels &channels, const char *root)
{
    int failed = 0;
    for (int n = 0; n < PWM_CHANNELS; n++) {
        const ChannelPaths &p = CHANNEL_PATHS[n];
        PwmChannel &ch = channels.channel[n];
        ch = PwmChannel{};
        char path[PATH_MAX];
        ch.pinmux_fd = open_attribute(ch, root, p.pinmux, "", "", path);
        ch.enable_fd = open_attribute(ch, root, p.chip, p.output, "enable", path);
        ch.period_fd = open_attribute(ch, root, p.chip, p.output, "period", path);
        ch.polarity_fd = open_attribute(ch, root, p.chip, p.output, "polarity", path);
        ch.duty_fd = open_attribute(ch, root, p.chip, p.output, "duty_cycle", ch.duty_path);
        ch.failing = ch.open_errno != 0;
        if (ch.failing)
            failed++;
    }
    return failed;
}

int pwm_open_all(PwmChannels &channels)
{
    return pwm_open_all_under(channels, "");
}

void pwm_close_all(PwmChannels &channels)
{
    for (PwmChannel &ch : channels.channel) {
        for (int fd : {ch.pinmux_fd, ch.period_fd, ch.duty_fd, ch.polarity_fd, ch.enable_fd})
            if (fd >= 0)
                close(fd);
        ch = PwmChannel{};
    }
}

ssize_t pwm_set_period(PwmChannels &channels, int channel, const char *text, size_t length)
{
    return rewrite(channel_record(channels, channel).period_fd, text, length);
}

ssize_t pwm_set_duty(PwmChannels &channels, int channel, int duty_ns)
{
    // The NUL goes out too: these are the exact bytes the outputs were brought up with.
    const bool on = duty_ns == PWM_DUTY_ON_NS;
    const size_t length = on ? 4 : 3;
    PwmChannel &ch = channel_record(channels, channel);
    const ssize_t n = rewrite(ch.duty_fd, on ? "100" : "10", length);
    // After a failed write nothing is known of what the file holds.
    ch.duty_held = n == static_cast<ssize_t>(length) ? duty_as_written(duty_ns) : 0;
    return n;
}

ssize_t pwm_set_enable(PwmChannels &channels, int channel, int flag)
{
    return rewrite(channel_record(channels, channel).enable_fd, flag ? "1" : "0", 1);
}

ssize_t pwm_enable(PwmChannels &channels, int channel)
{
    return rewrite(channel_record(channels, channel).enable_fd, "1", 1);
}

ssize_t pwm_disable(PwmChannels &channels, int channel)
{
    return rewrite(channel_record(channels, channel).enable_fd, "0", 1);
}

ssize_t pwm_select_pwm_mode(PwmChannels &channels, int channel)
{
    return rewrite(channel_record(channels, channel).pinmux_fd, "pwm", 3);
}

ssize_t pwm_set_polarity_normal(PwmChannels &channels, int channel)
{
    return rewrite(channel_record(channels, channel).polarity_fd, "normal", 6);
}

ssize_t pwm_get_period(PwmChannels &channels, int channel, char *buffer)
{
    return reread(channel_record(channels, channel).period_fd, buffer);
}

ssize_t pwm_get_duty(PwmChannels &channels, int channel, char *buffer)
{
    return reread(channel_record(channels, channel).duty_fd, buffer);
}

PwmChannel pwm_lookup(const PwmChannels &channels, int channel)
{
    return channels.channel[channel_index(channel)];
}

ssize_t pwm_refresh_duty(PwmChannels &channels, int channel, int duty_ns)
{
    PwmChannel &ch = channel_record(channels, channel);
    if (ch.open_errno != 0) {
        errno = ch.open_errno;
        return -1;
    }
    if (ch.duty_held == duty_as_written(duty_ns))
        return 0;
    const ssize_t n = pwm_set_duty(channels, channel, duty_ns);
    ch.failing = ch.duty_held == 0;
    return n;
}
