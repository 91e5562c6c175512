// A temporary directory that mirrors the node's 20 PWM attribute files, for tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "pwm/pwm_channel.h"

// The tree repeats the absolute /sys paths below root, so code under test reaches it by putting
// root in front of the usual path.
struct SysfsTree {
    // Indexed by channel number minus 1, as is PINMUX. The order is not that of the chips:
    // channels 1 and 4 share pwmchip7, channels 2 and 3 share pwmchip4.
    static constexpr const char *DIRS[4] = {
        "/sys/devices/platform/ocp/48304000.epwmss/48304200.pwm/pwm/pwmchip7/pwm-7:1/",
        "/sys/devices/platform/ocp/48302000.epwmss/48302200.pwm/pwm/pwmchip4/pwm-4:1/",
        "/sys/devices/platform/ocp/48302000.epwmss/48302200.pwm/pwm/pwmchip4/pwm-4:0/",
        "/sys/devices/platform/ocp/48304000.epwmss/48304200.pwm/pwm/pwmchip7/pwm-7:0/",
    };
    static constexpr const char *PINMUX[4] = {
        "/sys/devices/platform/ocp/ocp:P8_46_pinmux/state",
        "/sys/devices/platform/ocp/ocp:P8_34_pinmux/state",
        "/sys/devices/platform/ocp/ocp:P8_36_pinmux/state",
        "/sys/devices/platform/ocp/ocp:P8_45_pinmux/state",
    };

    std::string root;

    explicit SysfsTree(bool create = true)
    {
        char templ[] = "/tmp/lightnode-sysfs-XXXXXX";
        // mkdtemp writes the unique name over the X's, so it needs a writable array and not a
        // string literal.
        root = mkdtemp(templ);
        // Without files the root still exists but is empty, so opening an attribute below it
        // fails.
        if (!create)
            return;
        for (int n = 0; n < 4; n++) {
            std::filesystem::create_directories(root + DIRS[n]);
            // The temporary stream creates an empty file and closes it at the end of the
            // statement.
            for (const char *f : {"enable", "period", "polarity", "duty_cycle"})
                std::ofstream(root + DIRS[n] + f);
            std::filesystem::create_directories(
                std::filesystem::path(root + PINMUX[n]).parent_path());
            std::ofstream(root + PINMUX[n]);
        }
    }
    ~SysfsTree() { std::filesystem::remove_all(root); }

    // The whole content of channel n's (1..4) attribute file, NUL bytes included.
    std::string read(int n, const char *attribute) const
    {
        std::ifstream in(path(n, attribute), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string path(int n, const char *attribute) const
    {
        // The pinmux state lies outside the channel's PWM directory, so it has its own table.
        if (std::string(attribute) == "state")
            return root + PINMUX[n - 1];
        return root + DIRS[n - 1] + attribute;
    }
};

// A channel table for one test case, closed at its end.
struct TestChannels {
    PwmChannels table;
    TestChannels() = default;
    ~TestChannels() { pwm_close_all(table); }
    // A copy would close the same channels a second time when it is destroyed.
    TestChannels(const TestChannels &) = delete;
    TestChannels &operator=(const TestChannels &) = delete;
};
