// The real lightnode binary as a child process, its standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace systest {

using Micros = std::int64_t;

// Path of the lightnode binary: $LIGHTNODE_BIN, or the first "lightnode" on PATH.
std::string lightnode_path();
// Path of the first `program` on PATH.
std::string program_path(const std::string &program);

class NodeProcess {
public:
    // What becomes of the node's standard output: kept for out(), or sent to /dev/null (for tests
    // where a pipe would come between the node and the faults they cause).
    enum class Stdout { capture, discard };
    // Where the child finds /tmp: the machine's, or an empty tmpfs of its own in a private mount
    // namespace (a second node then has a frame log of its own), or such a tmpfs where the frame
    // log's path is a directory, so that the node logs nothing (one line on standard error says
    // so): a fleet of nodes would otherwise fill the VM's memory with logs of each other.
    enum class Tmp { shared, private_tmpfs, no_log };

    NodeProcess() = default;
    ~NodeProcess();
    NodeProcess(const NodeProcess &) = delete;
    NodeProcess &operator=(const NodeProcess &) = delete;

    // Starts the binary with argv[0] = its full path and the given further arguments.
    void start(const std::vector<std::string> &args, Stdout stdout_mode = Stdout::capture,
               Tmp tmp = Tmp::shared);
    // The same in this program's environment with each "NAME=VALUE" of `env` set (over one of
    // the same name).
    void start(const std::vector<std::string> &args, Stdout stdout_mode,
               const std::vector<std::string> &env);
    // The same with both a /tmp and settings of the environment.
    void start(const std::vector<std::string> &args, Stdout stdout_mode, Tmp tmp,
               const std::vector<std::string> &env);
    // The same, but the child stops (SIGSTOP) just before it runs the binary, and has stopped
    // when this returns: signal(SIGCONT) lets it go. A fleet is forked before its traffic
    // loads the machine, then let go at a pace of the test's choosing.
    void start_held(const std::vector<std::string> &args, Stdout stdout_mode, Tmp tmp,
                    const std::vector<std::string> &env);
    // The same for another program (a peer such as j1939acd), found on PATH.
    void start_program(const std::string &program, const std::vector<std::string> &args);
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void signal(int signal_number) const;
    // Wait status of the ended process (as from waitpid), or nothing after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool exited() const { return status_.has_value(); }
    // Started and not ended yet (looks, without waiting).
    bool running();
    // Exit status once the process has ended normally, waiting up to `timeout`; nothing when it
    // still runs then or was ended by a signal.
    std::optional<int> exit_code(std::chrono::milliseconds timeout);
    // Sends `signal_number`, then exit_code(timeout).
    std::optional<int> end_with(int signal_number, std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL if it does not end within a few seconds.
    void stop();

    // Processor time (user and system) the running process has used so far, in microseconds.
    Micros cpu_time_us() const;

    std::string out() const;
    std::string err() const;
    // Waits until `match` accepts (stdout, stderr); false after the timeout.
    bool wait_output(const std::function<bool(const std::string &, const std::string &)> &match,
                     std::chrono::milliseconds timeout) const;
    bool wait_stdout_contains(const std::string &text, std::chrono::milliseconds timeout) const;
    bool wait_stderr_contains(const std::string &text, std::chrono::milliseconds timeout) const;

private:
    void launch(const std::string &binary, const std::vector<std::string> &args, Stdout stdout_mode,
                Tmp tmp, const std::vector<std::string> &env, bool held = false);
    void drain(int fd, std::string &into);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::thread out_thread_;
    std::thread err_thread_;
};

// A readable account of a wait status, for failure messages.
std::string describe_status(int status);

// How often `needle` stands in `text`, counting from the end of each find.
int count_of(const std::string &text, const std::string &needle);

} // namespace systest
