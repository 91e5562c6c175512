// The node's four PWM LED channels as files under /sys/devices/platform (a tmpfs in the VM).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"

namespace systest {

struct ChannelFiles {
    std::string pinmux_state;
    std::string enable;
    std::string period;
    std::string polarity;
    std::string duty_cycle;
};

// Channel n (1..4) is element n - 1.
const std::array<ChannelFiles, 4> &led_channels();

// Creates the 20 files (and their directories) and leaves each of them empty.
void reset_pwm_files();

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
// The text up to the first NUL byte: a 3-byte "10\0" written over "100\0" leaves "10\0\0".
std::string leading_text(const std::string &content);

// The leading text of the four duty files, LED1 first.
std::array<std::string, 4> duty_texts();

// Channel n (1..4) as its duty file shows it: true for "100", false for "10", nothing for any
// other text or when the file cannot be read.
std::optional<bool> led_on(int channel);

// Polls the four duty files every few milliseconds and records every change of their leading
// text. A change seen at `seen_us` happened after `before_us`, the start of the last poll that
// still showed the old text.
class DutyWatch {
public:
    struct Change {
        std::string text;
        Micros before_us;
        Micros seen_us;
    };

    DutyWatch();
    ~DutyWatch();
    DutyWatch(const DutyWatch &) = delete;
    DutyWatch &operator=(const DutyWatch &) = delete;

    // Changes of channel n (1..4), the first entry being the text at the start of the watch.
    std::vector<Change> changes(int channel) const;

private:
    void poll_loop();

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::array<std::vector<Change>, 4> changes_;
    std::thread thread_;
};

} // namespace systest
