#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "node/console.h"
#include "node/signals.h"

namespace {

struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe()
    {
        if (read_end >= 0)
            close(read_end);
        if (write_end >= 0)
            close(write_end);
    }
    // Everything written so far, without waiting.
    std::string drain() const
    {
        std::string text;
        const int flags = fcntl(read_end, F_GETFL);
        fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
        char chunk[4096];
        ssize_t n;
        while ((n = read(read_end, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        fcntl(read_end, F_SETFL, flags);
        return text;
    }
    // Shrinks the pipe to one page and fills it, through a second, non-blocking description so
    // that the write end under test stays blocking.
    void fill()
    {
        ASSERT_GE(fcntl(write_end, F_SETPIPE_SZ, 4096), 0);
        const std::string filler(4096, 'f');
        ASSERT_EQ(write(write_end, filler.data(), filler.size()), 4096);
    }
};

bool blocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
}

TEST(ConsoleWrite, AWholeLineWhenTheStreamTakesIt)
{
    Pipe p;
    EXPECT_TRUE(console_write(p.write_end, "Socket created\n", 15));
    EXPECT_TRUE(console_print(p.write_end, "LEDs\r"));
    EXPECT_EQ(p.drain(), "Socket created\nLEDs\r");
}

TEST(ConsoleWrite, AFullPipeDropsTheLineAndStaysBlocking)
{
    Pipe p;
    p.fill();
    ASSERT_TRUE(blocking(p.write_end));
    // A blocking write here would never return: nobody reads until it does.
    EXPECT_FALSE(console_print(p.write_end, "dropped\n"));
    EXPECT_TRUE(blocking(p.write_end)) << "the shared description is left blocking";
    EXPECT_EQ(p.drain(), std::string(4096, 'f')) << "nothing of the dropped line";
    EXPECT_TRUE(console_print(p.write_end, "next\n"));
    EXPECT_EQ(p.drain(), "next\n");
}

TEST(ConsoleWrite, AClosedPipeIsADroppedLine)
{
    struct sigaction before {};
    sigaction(SIGPIPE, nullptr, &before);
    ignore_signal(SIGPIPE);
    Pipe p;
    close(p.read_end);
    p.read_end = -1;
    EXPECT_FALSE(console_print(p.write_end, "nobody reads\n")); // alive: no SIGPIPE death
    sigaction(SIGPIPE, &before, nullptr);
}

TEST(ConsoleWrite, AStoppedTerminalDropsTheLineUntilItResumes)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);

    ASSERT_EQ(tcflow(terminal, TCOOFF), 0); // as Ctrl-S does
    EXPECT_FALSE(console_print(terminal, "while stopped\r"));
    EXPECT_TRUE(blocking(terminal));
    ASSERT_EQ(tcflow(terminal, TCOON), 0);
    EXPECT_TRUE(console_print(terminal, "resumed\r"));

    char shown[64] = {};
    const ssize_t n = read(master, shown, sizeof shown - 1);
    EXPECT_EQ(std::string(shown, n > 0 ? static_cast<std::size_t>(n) : 0), "resumed\r");
    close(terminal);
    close(master);
}

TEST(ConsolePrintf, FormatsAndCutsToTheLine)
{
    Pipe p;
    EXPECT_TRUE(console_printf(p.write_end, "Usage %s [can_interface]\n", "/usr/bin/lightnode"));
    EXPECT_EQ(p.drain(), "Usage /usr/bin/lightnode [can_interface]\n");
    EXPECT_TRUE(console_printf(p.write_end, "%s", std::string(1000, 'a').c_str()));
    EXPECT_EQ(p.drain(), std::string(CONSOLE_LINE_MAX - 1, 'a'));
}

TEST(ConsoleWarn, ProgramNameMessageAndNewlineCutToTheLine)
{
    testing::internal::CaptureStderr();
    EXPECT_TRUE(console_warn("frame log %s: %d lost", "/tmp/x", 3));
    EXPECT_TRUE(console_warn("%s", std::string(1000, 'a').c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string first =
        std::string(program_invocation_short_name) + ": frame log /tmp/x: 3 lost\n";
    ASSERT_EQ(err.substr(0, first.size()), first);
    const std::string cut = err.substr(first.size());
    EXPECT_EQ(cut.size(), CONSOLE_LINE_MAX - 1) << "cut to the line, newline included";
    EXPECT_EQ(cut.back(), '\n');
    EXPECT_EQ(cut.find('\n'), cut.size() - 1);
}

TEST(ConsoleFailDeathTest, ErrFormThenTheStatus)
{
    EXPECT_EXIT(
        {
            errno = ENOBUFS;
            console_fail(1, "could not sent claim for request");
        },
        testing::ExitedWithCode(1),
        ": could not sent claim for request: No buffer space available\n");
}

} // namespace
