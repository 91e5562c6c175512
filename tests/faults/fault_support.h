// What the fault tests need around the real node inside the VM: the node as a child process
// with its standard error captured, a raw socket on the bus, the LED duty files, the frame log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <linux/can.h>

namespace faults {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char *IFACE = "vcan0";
inline constexpr const char *FRAME_LOG = "/tmp/program_c.txt";
inline constexpr std::uint64_t NODE_NAME = 0x110409000C020040ULL;

// Runs a shell command; returns its exit status (-1 when it could not run).
int shell(const std::string &command);

// The real lightnode on IFACE. Standard output goes to /dev/null (the status line of every
// pass would fill a pipe); standard error is read by a thread and kept.
class NodeProcess {
public:
    NodeProcess();
    ~NodeProcess(); // kills the node if it still runs
    NodeProcess(const NodeProcess &) = delete;
    NodeProcess &operator=(const NodeProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    std::string stderr_text();
    int count_in_stderr(const std::string &needle);
    // Waits for the node to end on its own; its exit status, or nullopt on timeout or when
    // it was ended by a signal (then `signal_out` gets the signal).
    std::optional<int> wait_exit(Clock::duration timeout, int *signal_out = nullptr);
    // SIGTERM, then wait_exit.
    std::optional<int> stop(Clock::duration timeout = 10s);

private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::string err_;
};

// A raw CAN socket on IFACE that sees every frame on the bus, the node's included.
class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // Writes one frame; false when the kernel refused it (errno tells).
    bool send(const can_frame &frame);
    // The next frame within `timeout`, or nothing.
    std::optional<can_frame> receive(Clock::duration timeout);
    // Frames until `timeout` has passed, those that `keep` accepts.
    std::vector<can_frame> collect(Clock::duration timeout,
                                   const std::function<bool(const can_frame &)> &keep);
    // Waits for the first frame that `match` accepts.
    std::optional<can_frame> wait_for(Clock::duration timeout,
                                      const std::function<bool(const can_frame &)> &match);
    void drain();

private:
    int fd_ = -1;
};

can_frame make_frame(canid_t id, std::uint8_t len, std::vector<std::uint8_t> data = {});
std::uint64_t name_of(const can_frame &f);
bool is_claim_from(const can_frame &f, std::uint8_t address);
bool is_lighting_data_from(const can_frame &f, std::uint8_t address);

// The LED state on channel 1..4 as the duty file shows it: true for "100", false for "10".
// nullopt for anything else.
std::optional<bool> led_on(int channel);

// Frame-log lines that hold `needle`.
int frame_log_count(const std::string &needle);

// Starts the node and waits until it runs: Lighting Data from 127 on the bus.
// The bus must already be open so that the first claim is seen.
void start_running(NodeProcess &node, Bus &bus);

} // namespace faults
