/*
 * Runs the console writers against real descriptors: pipes, a pseudo-terminal, a socket pair and
 * captured standard streams. The write tests check both the returned bool and the bytes that
 * arrive, because a line the stream cannot take is dropped rather than waited for. The journal
 * tests switch priority prefixes on with console_start(), which holds for later writes in the
 * process. They therefore end with console_start(nullptr), or run in the child of a death test, so
 * that no prefix reaches the next test.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "node/console.h"
#include "node/signals.h"

namespace {

// Owns both ends. A test that closes an end itself must set it to -1, or the destructor would
// close that number a second time.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe()
    {
        int fds[2];
        // A constructor cannot use ASSERT_EQ, which returns from the function it stands in.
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
        // The write end is still open, so a blocking read of the emptied pipe would wait forever.
        // With O_NONBLOCK it returns -1 and ends the loop; the old flags are put back afterwards.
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
        // Needs an empty pipe: these 4096 bytes then fit exactly, the write returns at once, and
        // no room is left for even one more byte.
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
    // 15 is the length without the terminating null: 14 characters and the newline.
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
    // O_NONBLOCK belongs to the open file description, so leaving it set would also change the
    // stream for other processes that inherited it.
    EXPECT_TRUE(blocking(p.write_end)) << "the shared description is left blocking";
    EXPECT_EQ(p.drain(), std::string(4096, 'f')) << "nothing of the dropped line";
    EXPECT_TRUE(console_print(p.write_end, "next\n"));
    EXPECT_EQ(p.drain(), "next\n");
}

TEST(ConsoleWrite, AClosedPipeIsADroppedLine)
{
    struct sigaction before {};
    sigaction(SIGPIPE, nullptr, &before);
    // Writing to a pipe without a reader raises SIGPIPE, which kills the process by default.
    // Ignored, it becomes a failed write that console_print() can report. The disposition is
    // process-wide, hence the restore at the end.
    ignore_signal(SIGPIPE);
    Pipe p;
    close(p.read_end);
    p.read_end = -1;
    EXPECT_FALSE(console_print(p.write_end, "nobody reads\n")); // alive: no SIGPIPE death
    sigaction(SIGPIPE, &before, nullptr);
}

TEST(ConsoleWrite, AStoppedTerminalDropsTheLineUntilItResumes)
{
    // A pseudo-terminal can be stopped like a real one, and its master side shows what got
    // through. O_NOCTTY keeps it from becoming the controlling terminal of the test.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    // Raw mode turns off output processing, so the master reads the bytes as they were written.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);

    ASSERT_EQ(tcflow(terminal, TCOOFF), 0); // as Ctrl-S does
    EXPECT_FALSE(console_print(terminal, "while stopped\r"));
    EXPECT_TRUE(blocking(terminal));
    ASSERT_EQ(tcflow(terminal, TCOON), 0);
    EXPECT_TRUE(console_print(terminal, "resumed\r"));

    char shown[64] = {};
    const ssize_t n = read(master, shown, sizeof shown - 1);
    // Had the first line been queued instead of dropped, it would come out here ahead of
    // "resumed".
    EXPECT_EQ(std::string(shown, n > 0 ? static_cast<std::size_t>(n) : 0), "resumed\r");
    close(terminal);
    close(master);
}

TEST(ConsolePrintf, FormatsAndCutsToTheLine)
{
    Pipe p;
    EXPECT_TRUE(console_printf(p.write_end, "Usage %s [can_interface]\n", "/usr/bin/lightnode"));
    EXPECT_EQ(p.drain(), "Usage /usr/bin/lightnode [can_interface]\n");
    // A cut line still counts as written: 1000 characters go in, CONSOLE_LINE_MAX - 1 come out,
    // and the result is true.
    EXPECT_TRUE(console_printf(p.write_end, "%s", std::string(1000, 'a').c_str()));
    EXPECT_EQ(p.drain(), std::string(CONSOLE_LINE_MAX - 1, 'a'));
}

TEST(ConsoleWarn, ProgramNameMessageAndNewlineCutToTheLine)
{
    testing::internal::CaptureStderr();
    EXPECT_TRUE(console_warn("frame log %s: %d lost", "/tmp/x", 3));
    EXPECT_TRUE(console_warn("%s", std::string(1000, 'a').c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    // The name and newline come from console_warn() itself. The first line's length then marks
    // where the second, cut one begins.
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
    // The statement runs in a child process, so the exit does not end the tests. errno is set just
    // before the call because its text closes the message.
    EXPECT_EXIT(
        {
            errno = ENOBUFS;
            console_fail(1, "could not sent claim for request");
        },
        testing::ExitedWithCode(1),
        ": could not sent claim for request: No buffer space available\n");
}

// JOURNAL_STREAM as systemd writes it for the file open as `fd`.
std::string journal_stream_of(int fd)
{
    // EXPECT_EQ and not ASSERT_EQ, since the function returns a value.
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(ConsoleJournalStream, OnlyTheDeviceAndInodeOfTheStream)
{
    // Each value is compared with device 2049, inode 131. Several would pass a loose parse:
    // strtoull skips leading blanks and takes a minus sign, and 0x801 is 2049 in hexadecimal. Only
    // plain decimal digits around one colon, with nothing after them, may match.
    const struct {
        const char *value;
        bool is;
    } cases[] = {
        {"2049:131", true},
        {"2049:132", false},
        {"2048:131", false},
        {"131:2049", false},
        {"2049:131:", false},
        {"2049:131x", false},
        {" 2049:131", false},
        {"2049 :131", false},
        {"-2049:131", false},
        {"2049:", false},
        {":131", false},
        {"2049131", false},
        {"", false},
        {"0x801:131", false},
        {"99999999999999999999999:131", false}, // beyond what strtoull reads
    };
    for (const auto &c : cases)
        EXPECT_EQ(console_journal_stream_is(c.value, 2049, 131), c.is) << '"' << c.value << '"';
    EXPECT_FALSE(console_journal_stream_is(nullptr, 2049, 131));
    // Zero is a number like the others here, not a sign of a failed parse.
    EXPECT_TRUE(console_journal_stream_is("0:0", 0, 0));
}

// Every kind of line on standard error, with what it looks like when standard error is the
// journal: the priority ahead of each line, the text as on a terminal after it.
struct ErrorLines {
    std::string plain;
    std::string journal;
};

// The calls and their order must match expected_lines(). console_warn() and console_say() add the
// program name and a newline; console_line() adds neither.
void write_every_kind()
{
    console_warn("frame log %s: %d lost", "/tmp/x", 3);
    console_say(CONSOLE_INFO, "frame log %s: kept", "/tmp/x");
    console_say(CONSOLE_ERROR, "unknown option %s", "-x");
    console_line(CONSOLE_ERROR, "CAN read: %s\n", "Network is down");
    console_line(CONSOLE_WARNING, "%s", "\nAddresses exhausted!\n");
}

ErrorLines expected_lines()
{
    // The digits are syslog priorities: 3 error, 4 warning, 6 informational. The last message
    // holds two lines, the first of them blank, and each gets its own "<4>" because the journal
    // reads a priority per line.
    const std::string p = std::string(program_invocation_short_name) + ": ";
    return {p + "frame log /tmp/x: 3 lost\n" + p + "frame log /tmp/x: kept\n" + p +
                "unknown option -x\nCAN read: Network is down\n\nAddresses exhausted!\n",
            "<4>" + p + "frame log /tmp/x: 3 lost\n<6>" + p + "frame log /tmp/x: kept\n<3>" + p +
                "unknown option -x\n<3>CAN read: Network is down\n<4>\n<4>Addresses exhausted!\n"};
}

TEST(ConsoleStart, PrefixesOnlyWhenStandardErrorIsTheNamedStream)
{
    const ErrorLines want = expected_lines();
    // gtest's capture puts a file of its own on descriptor 2.
    testing::internal::CaptureStderr();
    // Must come after the capture starts: the capture replaces the file on descriptor 2, and with
    // it the device and inode to be named.
    const std::string stream = journal_stream_of(CONSOLE_ERR);
    console_start(stream.c_str());
    write_every_kind();
    console_start(nullptr);
    const std::string journal = testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal, want.journal);

    // Near misses have to stay plain too: stream + "1" keeps the device but adds a digit to the
    // inode.
    for (const std::string &other : {stream + "1", std::string("1:1"), std::string()}) {
        testing::internal::CaptureStderr();
        console_start(other.c_str());
        write_every_kind();
        console_start(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want.plain) << '"' << other << '"';
    }
    testing::internal::CaptureStderr();
    console_start(nullptr);
    write_every_kind();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want.plain) << "no JOURNAL_STREAM";
}

// As journald's stream is: a socket.
TEST(ConsoleStart, AJournalSocketGetsThePrefixAndStandardOutputNever)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Keeps the real standard error so that it can be put back once pair[0] has stood in its
    // place.
    const int saved_err = dup(CONSOLE_ERR);
    ASSERT_GE(saved_err, 0);
    ASSERT_EQ(dup2(pair[0], CONSOLE_ERR), CONSOLE_ERR);
    console_start(journal_stream_of(pair[0]).c_str());
    testing::internal::CaptureStdout();
    // The result is kept and checked only after both streams are restored, so that a failure
    // message is not swallowed by the capture.
    const bool warned = console_warn("CAN transmit refused");
    console_printf(CONSOLE_OUT, "Socket created\n");
    const std::string out = testing::internal::GetCapturedStdout();
    console_start(nullptr);
    dup2(saved_err, CONSOLE_ERR);
    close(saved_err);

    EXPECT_TRUE(warned);
    char got[256] = {};
    // MSG_DONTWAIT turns a missing line into a failed comparison instead of a hang.
    const ssize_t n = recv(pair[1], got, sizeof got - 1, MSG_DONTWAIT);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0),
              "<4>" + std::string(program_invocation_short_name) + ": CAN transmit refused\n");
    // Standard output stays without a prefix even while the journal mode is on.
    EXPECT_EQ(out, "Socket created\n");
    close(pair[0]);
    close(pair[1]);
}

TEST(ConsoleFailDeathTest, OnTheJournalWithTheErrorPriority)
{
    // The stream is named inside the statement because the death test captures standard error in a
    // file of its own. The pattern leaves the program name open.
    EXPECT_EXIT(
        {
            console_start(journal_stream_of(CONSOLE_ERR).c_str());
            errno = ENETDOWN;
            console_fail(1, "could not sent initial request");
        },
        testing::ExitedWithCode(1), "<3>[^\n]*: could not sent initial request: Network is down\n");
}

} // namespace
