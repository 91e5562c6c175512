// LEDs that the node cannot drive: it names each one once at start-up and runs on.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

using LedReport = NodeTest;

// The PWM files' tmpfs read-only, as for a user the udev rule did not give write access: no
// file opens for writing.
TEST_F(LedReport, UnwritableFilesGiveOneLinePerLedAndTheNodeRunsOn)
{
    struct ReadOnly {
        ReadOnly() { shell("mount -o remount,ro /sys/devices/platform"); }
        ~ReadOnly() { shell_status("mount -o remount,rw /sys/devices/platform"); }
    } read_only;

    start_node();
    const std::size_t first = wait_running();
    expect_frame(first + 1, is_lighting_data, "Lighting Data after the first");
    sync();
    const std::string err = node.err();
    for (int led = 1; led <= 4; led++) {
        const std::string line = "lightnode: LED" + std::to_string(led) + " not driven: " +
                                 led_channels()[static_cast<std::size_t>(led - 1)].pinmux_state +
                                 ": Read-only file system\n";
        EXPECT_EQ(count_of(err, line), 1) << err;
    }
    EXPECT_EQ(count_of(err, "\n"), 4) << "nothing else on standard error: " << err;
}

// A missing file and a link where a file should be: the first such file of each channel.
TEST_F(LedReport, MissingFilesAndLinksAreNamedWithTheirReason)
{
    const auto &ch = led_channels();
    // The next test's fresh files would go through the link: it goes with this test.
    struct RemoveLink {
        const std::string &path;
        ~RemoveLink() { unlink(path.c_str()); }
    } remove_link{ch[3].duty_cycle};
    ASSERT_EQ(unlink(ch[1].duty_cycle.c_str()), 0);
    ASSERT_EQ(unlink(ch[3].duty_cycle.c_str()), 0);
    ASSERT_EQ(symlink(ch[3].period.c_str(), ch[3].duty_cycle.c_str()), 0);

    start_node();
    wait_running();
    sync();
    const std::string err = node.err();
    EXPECT_EQ(count_of(err, "lightnode: LED2 not driven: " + ch[1].duty_cycle +
                                ": No such file or directory\n"),
              1)
        << err;
    EXPECT_EQ(count_of(err, "lightnode: LED4 not driven: " + ch[3].duty_cycle +
                                ": Too many levels of symbolic links\n"),
              1)
        << err;
    EXPECT_EQ(count_of(err, "not driven"), 2) << err;
    // An LED that is not driven is left alone: nothing written to its files (a duty written
    // through the link would have put "10" over the period), and the others are driven.
    for (const std::size_t n : {1, 3})
        for (const std::string *file : {&ch[n].enable, &ch[n].period})
            EXPECT_EQ(read_file(*file), "") << *file;
    for (const std::size_t n : {0, 2})
        EXPECT_EQ(leading_text(read_file(ch[n].period)), "1000") << ch[n].period;
}

} // namespace
} // namespace systest
