/*
 * Starts a program as a child process, collects its standard output and error, and signals, times
 * and reaps it. The start variants end in launch(), which prepares arguments, environment and
 * pipes, forks, and gives each captured pipe a reader thread. Those threads append to out_ and
 * err_ under the mutex and wake whoever waits for output. wait_exit() is where the exit status is
 * collected and kept; stop(), running() and exit_code() build on it. One object launches one
 * process.
 */
#include "node_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace systest {

std::string lightnode_path()
{
    // The given path is taken as it is; a wrong one shows up only when the child fails to execute
    // it.
    if (const char *given = std::getenv("LIGHTNODE_BIN"); given != nullptr && *given != '\0')
        return given;
    return program_path("lightnode");
}

std::string program_path(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty PATH entries are passed over, so the current directory is not searched through
        // them.
        if (dir.empty())
            continue;
        const std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error(program + " not found on PATH" +
                             (program == "lightnode" ? " (or set LIGHTNODE_BIN)" : ""));
}

NodeProcess::~NodeProcess()
{
    if (started() && !exited())
        stop();
    // A std::thread that is still joinable when destroyed ends the whole program, so both readers
    // are joined here if wait_exit() has not done so.
    if (out_thread_.joinable())
        out_thread_.join();
    if (err_thread_.joinable())
        err_thread_.join();
}

void NodeProcess::start(const std::vector<std::string> &args, Stdout stdout_mode, Tmp tmp)
{
    launch(lightnode_path(), args, stdout_mode, tmp, {});
}

void NodeProcess::start(const std::vector<std::string> &args, Stdout stdout_mode,
                        const std::vector<std::string> &env)
{
    launch(lightnode_path(), args, stdout_mode, Tmp::shared, env);
}

void NodeProcess::start(const std::vector<std::string> &args, Stdout stdout_mode, Tmp tmp,
                        const std::vector<std::string> &env)
{
    launch(lightnode_path(), args, stdout_mode, tmp, env);
}

void NodeProcess::start_held(const std::vector<std::string> &args, Stdout stdout_mode, Tmp tmp,
                             const std::vector<std::string> &env)
{
    launch(lightnode_path(), args, stdout_mode, tmp, env, true);
    int status = 0;
    // WUNTRACED makes waitpid() report a stop as well as an end. On return the child has its pid,
    // pipes and mounts but has not executed the program; it goes on when it receives SIGCONT.
    while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(status))
        throw std::runtime_error("the held child did not stop: " + describe_status(status));
}

void NodeProcess::start_program(const std::string &program, const std::vector<std::string> &args)
{
    launch(program_path(program), args, Stdout::capture, Tmp::shared, {});
}

void NodeProcess::launch(const std::string &binary, const std::vector<std::string> &args,
                         Stdout stdout_mode, Tmp tmp, const std::vector<std::string> &env,
                         bool held)
{
    if (started())
        throw std::logic_error("process already started");
    std::vector<std::string> argv_storage{binary};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // Pointers are taken only after argv_storage is complete: growing the vector could move the
    // strings and leave the pointers dangling.
    for (std::string &a : argv_storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Built before the fork: the child may not allocate.
    std::vector<std::string> env_storage = env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string setting(*entry);
        // The name keeps its '=', so a given "PATH=/bin" replaces the inherited PATH but not a
        // variable called PATHS.
        const std::string name = setting.substr(0, setting.find('=') + 1);
        bool replaced = false;
        for (const std::string &given : env)
            replaced = replaced || given.compare(0, name.size(), name) == 0;
        if (!replaced)
            env_storage.push_back(setting);
    }
    std::vector<char *> envp;
    for (std::string &e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const bool capture = stdout_mode == Stdout::capture;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    // Close-on-exec keeps other children from inheriting the pipe ends. A stray write end would
    // hold the pipe open and the reader would not see its end. The dup2() copies in the child lack
    // the flag and survive the exec.
    if ((capture && pipe2(out_pipe, O_CLOEXEC) < 0) || pipe2(err_pipe, O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int null_fd = open("/dev/null", capture ? O_RDONLY : O_RDWR);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        // Without capture, standard output goes to /dev/null, which is why it was opened for
        // writing too in that case.
        dup2(capture ? out_pipe[1] : null_fd, 1);
        dup2(err_pipe[1], 2);
        // The signal mask survives fork and exec, so a signal blocked in the test's thread would
        // stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The order matters: a new mount namespace first, then private propagation, and only then
        // the tmpfs, or the mount could spread to the test's own /tmp. With no_log, a directory
        // takes the log's name, so opening that name for writing fails.
        if (tmp != Tmp::shared &&
            (unshare(CLONE_NEWNS) != 0 ||
             mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
             (tmp == Tmp::no_log && mkdir("/tmp/program_c.txt", 0755) != 0))) {
            static const char failed[] = "test: no private /tmp for the child\n";
            [[maybe_unused]] auto written = ::write(2, failed, sizeof failed - 1);
            _exit(126);
        }
        // Stopping after the setup and before execve() leaves just the program itself still to
        // run.
        if (held)
            kill(getpid(), SIGSTOP);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve() fails.
        _exit(127);
    }
    // The parent closes its write ends below; while it held them, the readers would wait for more
    // data even after the child's end.
    pid_ = pid;
    ::close(err_pipe[1]);
    if (capture) {
        ::close(out_pipe[1]);
        // The descriptor is captured by value because the array goes away with this function; from
        // here on drain() owns it and closes it.
        out_thread_ = std::thread([this, fd = out_pipe[0]] { drain(fd, out_); });
    }
    err_thread_ = std::thread([this, fd = err_pipe[0]] { drain(fd, err_); });
}

void NodeProcess::drain(int fd, std::string &into)
{
    char buffer[4096];
    for (;;) {
        // The lock is not held during the read, which can block for as long as the child is
        // silent.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

void NodeProcess::signal(int signal_number) const
{
    // Once waitpid() has reaped a process, its pid may be given to another one, so an ended
    // process is not signalled.
    if (started() && !exited())
        ::kill(pid_, signal_number);
}

std::optional<int> NodeProcess::wait_exit(std::chrono::milliseconds timeout)
{
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_)
        return status_;
    if (!started())
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        // With WNOHANG the result is 0 while the child still runs, and the loop goes on.
        if (r == pid_) {
            status_ = status;
            // The pipes close with the process; let the readers take the last bytes.
            if (out_thread_.joinable())
                out_thread_.join();
            if (err_thread_.joinable())
                err_thread_.join();
            return status_;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        // The deadline is checked after waitpid(), so a timeout of zero still looks once;
        // running() relies on that.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        usleep(5000);
    }
}

bool NodeProcess::running()
{
    return started() && !wait_exit(std::chrono::milliseconds(0));
}

std::optional<int> NodeProcess::exit_code(std::chrono::milliseconds timeout)
{
    const std::optional<int> status = wait_exit(timeout);
    // A timeout and death by a signal both give nullopt.
    if (!status || !WIFEXITED(*status))
        return std::nullopt;
    return WEXITSTATUS(*status);
}

std::optional<int> NodeProcess::end_with(int signal_number, std::chrono::milliseconds timeout)
{
    signal(signal_number);
    return exit_code(timeout);
}

void NodeProcess::stop()
{
    if (!started() || exited())
        return;
    signal(SIGTERM);
    // SIGTERM stays pending in a stopped child, such as one held by start_held(), until it is
    // continued. SIGKILL ends a stopped child too.
    if (wait_exit(std::chrono::seconds(5)))
        return;
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
}

Micros NodeProcess::cpu_time_us() const
{
    // Fields 14 and 15 of /proc/PID/stat, after the parenthesised command name.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces and ')', so the last ')' is the one that ends it.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("cannot read the node's /proc stat");
    // Skipping ") " puts the stream at field 3, where the loop's count begins.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::stoll(field);
        if (n == 15)
            stime = std::stoll(field);
    }
    // Clock ticks become microseconds: at 100 ticks per second, 7 + 3 ticks are 100000.
    // Multiplying first keeps the fraction of a second.
    return (utime + stime) * 1000000 / sysconf(_SC_CLK_TCK);
}

std::string NodeProcess::out() const
{
    std::lock_guard lock(mutex_);
    return out_;
}

std::string NodeProcess::err() const
{
    std::lock_guard lock(mutex_);
    return err_;
}

bool NodeProcess::wait_output(
    const std::function<bool(const std::string &, const std::string &)> &match,
    std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so output that has already arrived counts.
    // match runs with the mutex held and must not call out() or err(), which lock it again.
    return changed_.wait_for(lock, timeout, [&] { return match(out_, err_); });
}

bool NodeProcess::wait_stdout_contains(const std::string &text,
                                       std::chrono::milliseconds timeout) const
{
    return wait_output([&](const std::string &out,
                           const std::string &) { return out.find(text) != std::string::npos; },
                       timeout);
}

bool NodeProcess::wait_stderr_contains(const std::string &text,
                                       std::chrono::milliseconds timeout) const
{
    return wait_output([&](const std::string &,
                           const std::string &err) { return err.find(text) != std::string::npos; },
                       timeout);
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    // Left for a status that is neither, such as that of a stopped child.
    return "wait status " + std::to_string(status);
}

int count_of(const std::string &text, const std::string &needle)
{
    int count = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, since
    // the search advances by its length.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace systest
