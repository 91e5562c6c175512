// A peer on a real CAN interface: one raw socket that sends the test's frames and records every
// frame on the bus with its kernel receive time stamp.
#pragma once

#include <linux/can.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace systest {

// Wall-clock microseconds (CLOCK_REALTIME), the clock of SO_TIMESTAMP.
using Micros = std::int64_t;
Micros now_us();

constexpr Micros operator""_ms(unsigned long long ms)
{
    return static_cast<Micros>(ms) * 1000;
}

struct BusFrame {
    can_frame frame{};
    Micros time_us = 0; // kernel receive time stamp
    bool own = false;   // sent by this program's socket (the echo of our own write)
};

class Bus {
public:
    explicit Bus(const std::string &interface);
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // Writes one frame and waits for its echo; returns the echo, which holds the bytes exactly
    // as every receiver on the bus got them, and the time the frame was on the bus.
    BusFrame send(const can_frame &frame);
    // Writes one frame without waiting for its echo; false when the kernel refused it (errno
    // tells), as a full transmit queue does with ENOBUFS.
    bool try_send(const can_frame &frame);

    std::size_t size() const;
    BusFrame at(std::size_t index) const;
    std::vector<BusFrame> frames(std::size_t from = 0) const;

    // Index of the first recorded frame at or after `from` that `match` accepts, waiting up to
    // `timeout` for it to arrive.
    std::optional<std::size_t> wait_for(std::size_t from,
                                        const std::function<bool(const BusFrame &)> &match,
                                        std::chrono::milliseconds timeout) const;

    // The socket failed (for example the interface went away); text of the error, or empty.
    std::string error() const;
    // Frames the kernel dropped for this recorder because its receive buffer was full, as of
    // the latest frame read (then missing from frames()).
    std::uint32_t dropped() const { return dropped_.load(); }

private:
    void receive_loop();

    int socket_ = -1;
    int stop_fd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<BusFrame> frames_;
    std::size_t own_seen_ = 0;
    std::size_t own_sent_ = 0;
    std::string error_;
    std::atomic<std::uint32_t> dropped_{0};
    bool over_a_wire_ = false; // a controller, not vcan: see the receive loop
    std::thread thread_;
};

// A frame with `data` (at most eight bytes used), length code `dlc` (the size of `data` when
// negative), the bytes after `data` set to `padding`.
can_frame make_frame(std::uint32_t can_id, const std::vector<std::uint8_t> &data, int dlc = -1,
                     std::uint8_t padding = 0);

} // namespace systest
