#include <climits>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "node/status_line.h"

namespace {

// The line as the node printed it with printf.
std::string printf_status(const std::uint8_t led[4], int state, std::uint8_t address)
{
    const auto lamp = [](std::uint8_t on) { return on ? "o" : "x"; };
    char out[STATUS_LINE_MAX];
    std::snprintf(out, sizeof out, "LEDs: [%s] [%s] [%s] [%s] State: [%d] SA: [%03d]\r",
                  lamp(led[0]), lamp(led[1]), lamp(led[2]), lamp(led[3]), state, address);
    return out;
}

TEST(StatusLineFormat, SameTextAsPrintfOverStatesAndAddresses)
{
    const std::uint8_t leds[][4] = {
        {0, 0, 0, 0}, {1, 0, 0, 1}, {9, 1, 1, 0}, {0, 0, 0, 0x80}, {0xFF, 0xFF, 0xFF, 0xFF}};
    const int states[] = {1, 2, 3, 0, 9, 10, 12345, -1, -10, INT_MAX, INT_MIN};
    const std::uint8_t addresses[] = {0, 5, 9, 10, 99, 100, 127, 128, 247, 254, 255};
    for (const auto &led : leds) {
        for (const int state : states) {
            for (const std::uint8_t address : addresses) {
                char out[STATUS_LINE_MAX];
                const int n = node_format_status(out, led, state, address);
                const std::string expected = printf_status(led, state, address);
                EXPECT_EQ(std::string(out), expected) << "state " << state << " SA " << +address;
                EXPECT_EQ(n, static_cast<int>(expected.size()));
            }
        }
    }
}

// The documented line and the node's three states, written out rather than through printf.
TEST(StatusLineFormat, LinesAsTheyAreDocumented)
{
    const struct {
        std::uint8_t led[4];
        int state;
        std::uint8_t address;
        const char *line;
    } cases[] = {
        {{1, 0, 0, 1}, 2, 127, "LEDs: [o] [x] [x] [o] State: [2] SA: [127]\r"},
        {{0, 0, 0, 0}, 1, 127, "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r"},
        {{1, 0, 0, 1}, 2, 5, "LEDs: [o] [x] [x] [o] State: [2] SA: [005]\r"},
        {{9, 1, 1, 0}, 3, 254, "LEDs: [o] [o] [o] [x] State: [3] SA: [254]\r"},
        {{0, 0, 0, 0x80}, 2, 0, "LEDs: [x] [x] [x] [o] State: [2] SA: [000]\r"},
    };
    for (const auto &c : cases) {
        char out[STATUS_LINE_MAX];
        node_format_status(out, c.led, c.state, c.address);
        EXPECT_EQ(std::string(out), c.line);
    }
}

class StatusLineShow : public testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        reader = fds[0];
        writer = fds[1];
        ASSERT_EQ(fcntl(writer, F_SETFL, 0), 0); // the node's stdout is a blocking stream
    }
    void TearDown() override
    {
        close(reader);
        close(writer);
    }
    std::string written()
    {
        std::string text;
        char chunk[8192];
        ssize_t n;
        while ((n = read(reader, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }
    bool show(std::uint8_t led1, int state)
    {
        const std::uint8_t led[4] = {led1, 0, 0, 0};
        return status_line_show(display, writer, led, state, 127);
    }

    StatusDisplay display{};
    int reader = -1, writer = -1;
};

TEST_F(StatusLineShow, WritesALineOnlyWhenItChanges)
{
    EXPECT_TRUE(show(0, 1));
    EXPECT_TRUE(show(0, 1));
    EXPECT_TRUE(show(0, 2));
    EXPECT_TRUE(show(1, 2));
    EXPECT_TRUE(show(1, 2));
    EXPECT_EQ(written(), "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r"
                         "LEDs: [x] [x] [x] [x] State: [2] SA: [127]\r"
                         "LEDs: [o] [x] [x] [x] State: [2] SA: [127]\r");
    EXPECT_EQ(std::string(display.shown), "LEDs: [o] [x] [x] [x] State: [2] SA: [127]\r");
}

// The line is formatted again only when a reading changes: each reading alone must still bring
// its line, and a reading that changes without changing the line (a lamp at 1, then 2) must
// neither write nor hide the next change.
TEST_F(StatusLineShow, EachReadingThatChangesTheLineWritesIt)
{
    struct Step {
        std::uint8_t led[4];
        int state;
        std::uint8_t address;
        const char *line; // nullptr: nothing written
    };
    const Step steps[] = {
        {{0, 0, 0, 0}, 1, 127, "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r"},
        {{0, 0, 0, 0}, 1, 127, nullptr},
        {{0, 0, 0, 0}, 1, 128, "LEDs: [x] [x] [x] [x] State: [1] SA: [128]\r"},
        {{0, 0, 0, 0}, 2, 128, "LEDs: [x] [x] [x] [x] State: [2] SA: [128]\r"},
        {{0, 0, 0, 1}, 2, 128, "LEDs: [x] [x] [x] [o] State: [2] SA: [128]\r"},
        {{0, 0, 0, 2}, 2, 128, nullptr},
        {{0, 0, 0, 0}, 2, 128, "LEDs: [x] [x] [x] [x] State: [2] SA: [128]\r"},
        {{0, 0, 0, 2}, 2, 128, "LEDs: [x] [x] [x] [o] State: [2] SA: [128]\r"},
        {{0, 0, 0, 1}, 2, 128, nullptr},
        {{0, 1, 0, 1}, 2, 128, "LEDs: [x] [o] [x] [o] State: [2] SA: [128]\r"},
        {{0, 1, 0, 1}, 3, 254, "LEDs: [x] [o] [x] [o] State: [3] SA: [254]\r"},
        {{0, 1, 0, 1}, 3, 254, nullptr},
    };
    for (const Step &step : steps) {
        const std::string line = step.line ? step.line : "";
        EXPECT_TRUE(status_line_show(display, writer, step.led, step.state, step.address));
        EXPECT_EQ(written(), line) << "after the line for state " << step.state << ", SA "
                                   << int(step.address) << ", LED4 " << int(step.led[3]);
    }
}

TEST_F(StatusLineShow, ALineThatCouldNotGoOutIsNotOnShow)
{
    EXPECT_TRUE(show(0, 1));
    ASSERT_GE(fcntl(writer, F_SETPIPE_SZ, 4096), 0);
    written();
    const std::string filler(4096, 'f');
    const auto stall = [&] { ASSERT_EQ(write(writer, filler.data(), filler.size()), 4096); };

    stall();
    EXPECT_FALSE(show(0, 2)) << "the pipe is full";
    EXPECT_FALSE(show(1, 2));
    EXPECT_EQ(std::string(display.shown), "LEDs: [x] [x] [x] [x] State: [1] SA: [127]\r");
    EXPECT_EQ(written(), filler) << "nothing of the dropped lines";
    EXPECT_TRUE(show(1, 2)) << "the line dropped last goes out once the pipe drains";
    EXPECT_EQ(written(), "LEDs: [o] [x] [x] [x] State: [2] SA: [127]\r");

    stall();
    EXPECT_FALSE(show(0, 2));
    EXPECT_EQ(written(), filler);
    EXPECT_TRUE(show(1, 2)) << "back to the line on show";
    EXPECT_EQ(written(), "") << "the terminal shows it already";
}

} // namespace
