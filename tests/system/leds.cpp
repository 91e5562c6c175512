/*
 * Maps LED channels 1 to 4 to their pinmux and PWM files and lets tests reset, write and read
 * them. The duty readers cut each text at its first NUL before comparing it. DutyWatch samples the
 * duty files on its own thread and appends to per-channel lists that the mutex guards, so a test
 * can ask for changes while the thread still runs.
 */
#include "leds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace systest {

namespace {

ChannelFiles channel(const std::string &pinmux, const std::string &pwm_dir)
{
    const std::string ocp = "/sys/devices/platform/ocp/";
    const std::string dir = ocp + pwm_dir + "/";
    return {ocp + pinmux + "/state", dir + "enable", dir + "period", dir + "polarity",
            dir + "duty_cycle"};
}

} // namespace

const std::array<ChannelFiles, 4> &led_channels()
{
    static const std::array<ChannelFiles, 4> channels = {
        channel("ocp:P8_46_pinmux", "48304000.epwmss/48304200.pwm/pwm/pwmchip7/pwm-7:1"),
        channel("ocp:P8_34_pinmux", "48302000.epwmss/48302200.pwm/pwm/pwmchip4/pwm-4:1"),
        channel("ocp:P8_36_pinmux", "48302000.epwmss/48302200.pwm/pwm/pwmchip4/pwm-4:0"),
        channel("ocp:P8_45_pinmux", "48304000.epwmss/48304200.pwm/pwm/pwmchip7/pwm-7:0"),
    };
    return channels;
}

void reset_pwm_files()
{
    for (const ChannelFiles &c : led_channels()) {
        for (const std::string *path :
             {&c.pinmux_state, &c.enable, &c.period, &c.polarity, &c.duty_cycle}) {
            // The directory has to exist before the write, since opening an output stream does not
            // create parent directories.
            std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
            write_file(*path, "");
        }
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string leading_text(const std::string &content)
{
    // Without a NUL, find() gives npos and substr() returns the whole text.
    return content.substr(0, content.find('\0'));
}

std::array<std::string, 4> duty_texts()
{
    std::array<std::string, 4> texts;
    for (std::size_t i = 0; i < 4; ++i)
        texts[i] = leading_text(read_file(led_channels()[i].duty_cycle));
    return texts;
}

std::optional<bool> led_on(int channel)
{
    // Channel 0 or 5 makes at() throw. A file that does not open throws nothing here, unlike in
    // read_file(): it reads as an empty text and ends in nullopt.
    std::ifstream in(led_channels().at(static_cast<std::size_t>(channel - 1)).duty_cycle,
                     std::ios::binary);
    const std::string text = leading_text(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    if (text == "100")
        return true;
    if (text == "10")
        return false;
    return std::nullopt;
}

DutyWatch::DutyWatch()
{
    const Micros start = now_us();
    for (std::size_t i = 0; i < 4; ++i) {
        // Each list gets its first entry before the thread starts, because poll_loop() compares
        // against back(), which needs a non-empty list.
        changes_[i].push_back(
            {leading_text(read_file(led_channels()[i].duty_cycle)), start, start});
    }
    thread_ = std::thread([this] { poll_loop(); });
}

DutyWatch::~DutyWatch()
{
    // The flag must be set before the join, or the loop would not end.
    stop_ = true;
    thread_.join();
}

void DutyWatch::poll_loop()
{
    std::array<int, 4> fds{};
    // The files stay open for the whole watch, and pread() at offset 0 rereads each from its
    // beginning. If an open fails, pread() on -1 fails too and the text counts as empty.
    for (std::size_t i = 0; i < 4; ++i)
        fds[i] = open(led_channels()[i].duty_cycle.c_str(), O_RDONLY | O_CLOEXEC);
    Micros previous_start = now_us();
    while (!stop_) {
        const Micros start = now_us();
        std::array<std::string, 4> texts;
        for (std::size_t i = 0; i < 4; ++i) {
            char buffer[16] = {};
            const ssize_t n = pread(fds[i], buffer, sizeof buffer - 1, 0);
            texts[i] = leading_text(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
        }
        const Micros now = now_us();
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < 4; ++i) {
                if (texts[i] != changes_[i].back().text)
                    changes_[i].push_back({texts[i], previous_start, now});
            }
        }
        previous_start = start;
        usleep(2000);
    }
    for (int fd : fds)
        close(fd);
}

std::vector<DutyWatch::Change> DutyWatch::changes(int channel) const
{
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so the caller's list does not change as polling
    // goes on.
    return changes_.at(static_cast<std::size_t>(channel - 1));
}

} // namespace systest
