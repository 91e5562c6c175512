#include "fault_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/can/raw.h>

namespace faults {

int shell(const std::string &command)
{
    const int status = std::system(command.c_str());
    if (status < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// ---- NodeProcess ----------------------------------------------------------------------------

NodeProcess::NodeProcess()
{
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) < 0)
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    pid_ = fork();
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        execlp("lightnode", "lightnode", IFACE, static_cast<char *>(nullptr));
        std::perror("exec lightnode");
        _exit(127);
    }
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    reader_ = std::thread([this] {
        char buf[512];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            err_.append(buf, static_cast<std::size_t>(n));
        }
    });
}

NodeProcess::~NodeProcess()
{
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable())
        reader_.join();
    close(err_fd_);
}

bool NodeProcess::running()
{
    if (reaped_)
        return false;
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_)
        reaped_ = true;
    return !reaped_;
}

std::string NodeProcess::stderr_text()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

int NodeProcess::count_in_stderr(const std::string &needle)
{
    const std::string text = stderr_text();
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

std::optional<int> NodeProcess::wait_exit(Clock::duration timeout, int *signal_out)
{
    const auto end = Clock::now() + timeout;
    while (running() && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    if (!reaped_)
        return std::nullopt;
    if (reader_.joinable())
        reader_.join(); // the pipe closes with the node: everything it wrote is in
    if (WIFSIGNALED(status_)) {
        if (signal_out)
            *signal_out = WTERMSIG(status_);
        return std::nullopt;
    }
    return WEXITSTATUS(status_);
}

std::optional<int> NodeProcess::stop(Clock::duration timeout)
{
    if (!reaped_)
        kill(pid_, SIGTERM);
    return wait_exit(timeout);
}

// ---- Bus ------------------------------------------------------------------------------------

Bus::Bus()
{
    fd_ = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", IFACE);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    if (fd_ < 0 || ioctl(fd_, SIOCGIFINDEX, &ifr) < 0) {
        ADD_FAILURE() << "no CAN interface " << IFACE << ": " << std::strerror(errno);
        return;
    }
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        ADD_FAILURE() << "bind: " << std::strerror(errno);
    // Room for bursts of the node's frames while a test is busy elsewhere.
    const int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

Bus::~Bus()
{
    close(fd_);
}

bool Bus::send(const can_frame &frame)
{
    return write(fd_, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
}

std::optional<can_frame> Bus::receive(Clock::duration timeout)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(ms)) <= 0)
        return std::nullopt;
    can_frame f{};
    if (read(fd_, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        return std::nullopt;
    return f;
}

std::vector<can_frame> Bus::collect(Clock::duration timeout,
                                    const std::function<bool(const can_frame &)> &keep)
{
    std::vector<can_frame> out;
    const auto end = Clock::now() + timeout;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        if (const auto f = receive(end - now); f && keep(*f))
            out.push_back(*f);
    }
    return out;
}

std::optional<can_frame> Bus::wait_for(Clock::duration timeout,
                                       const std::function<bool(const can_frame &)> &match)
{
    const auto end = Clock::now() + timeout;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        if (const auto f = receive(end - now); f && match(*f))
            return f;
    }
    return std::nullopt;
}

void Bus::drain()
{
    while (receive(0ms)) {
    }
}

// ---- frames, LEDs, log ----------------------------------------------------------------------

can_frame make_frame(canid_t id, std::uint8_t len, std::vector<std::uint8_t> data)
{
    can_frame f{};
    f.can_id = id;
    f.len = len;
    for (std::size_t i = 0; i < data.size() && i < 8; i++)
        f.data[i] = data[i];
    return f;
}

std::uint64_t name_of(const can_frame &f)
{
    std::uint64_t name = 0;
    for (const auto b : f.data)
        name = (name << 8) | b;
    return name;
}

bool is_claim_from(const can_frame &f, std::uint8_t address)
{
    return f.can_id == (0x98EEFF00u | address);
}

bool is_lighting_data_from(const can_frame &f, std::uint8_t address)
{
    return f.can_id == (0x9CFE4000u | address);
}

std::optional<bool> led_on(int channel)
{
    static const char *const DUTY[] = {
        "/sys/devices/platform/ocp/48304000.epwmss/48304200.pwm/pwm/pwmchip7/pwm-7:1/duty_cycle",
        "/sys/devices/platform/ocp/48302000.epwmss/48302200.pwm/pwm/pwmchip4/pwm-4:1/duty_cycle",
        "/sys/devices/platform/ocp/48302000.epwmss/48302200.pwm/pwm/pwmchip4/pwm-4:0/duty_cycle",
        "/sys/devices/platform/ocp/48304000.epwmss/48304200.pwm/pwm/pwmchip7/pwm-7:0/duty_cycle",
    };
    std::ifstream in(DUTY[channel - 1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = text.substr(0, text.find('\0')); // "10" after "100" leaves "10\0\0"
    if (text == "100")
        return true;
    if (text == "10")
        return false;
    return std::nullopt;
}

int frame_log_count(const std::string &needle)
{
    std::ifstream in(FRAME_LOG);
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(needle) != std::string::npos;
    return count;
}

void start_running(NodeProcess &node, Bus &bus)
{
    ASSERT_TRUE(bus.wait_for(10s, [](const can_frame &f) { return is_claim_from(f, 127); }))
        << "no first claim; stderr: " << node.stderr_text();
    ASSERT_TRUE(bus.wait_for(10s, [](const can_frame &f) { return is_lighting_data_from(f, 127); }))
        << "no Lighting Data; stderr: " << node.stderr_text();
}

} // namespace faults
