// Start-up on the bus: the first claim, the claim period, the pacing of Lighting Data, the
// status line and the LED outputs.
#include <gtest/gtest.h>

#include <algorithm>

#include "frame_log.h"
#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

using StartUp = NodeTest;

TEST_F(StartUp, ClaimsAddress127ThenBroadcastsLightingDataAtItsPace)
{
    start_node();
    pause_ms(400);
    // Between frames the node sleeps: it uses a small part of one processor while idle.
    const Micros cpu_before = node.cpu_time_us();
    const Micros wall_before = now_us();
    pause_ms(1200);
    const Micros cpu_used = node.cpu_time_us() - cpu_before;
    const Micros wall = now_us() - wall_before;
    EXPECT_LT(cpu_used, wall / 5) << "the loop does not spin";
    // At least a few Lighting Data frames, however slow the VM is.
    expect_frames(0, is_lighting_data, 4, "Lighting Data frames after the claim");
    const std::vector<BusFrame> frames = node_frames(0, [](const BusFrame &) { return true; });

    // The node's first frame is its claim of 127, carrying its NAME 0x110409000C020040 least
    // significant byte first, as every J1939 node reads it.
    const BusFrame &claim = frames.front();
    EXPECT_EQ(claim.frame.can_id, CAN_EFF_FLAG | 0x18EEFF7FU) << describe(claim);
    EXPECT_EQ(claim.frame.can_dlc, 8);
    const std::array<std::uint8_t, 8> name = {0x40, 0x00, 0x02, 0x0C, 0x00, 0x09, 0x04, 0x11};
    EXPECT_TRUE(std::equal(name.begin(), name.end(), claim.frame.data)) << describe(claim);
    EXPECT_EQ(name_of(claim.frame), kNodeName);

    std::vector<BusFrame> lighting;
    for (const BusFrame &f : frames) {
        if (&f == &claim)
            continue;
        if (is_node_claim(f))
            ADD_FAILURE() << "a second claim nobody asked for: " << describe(f);
        else if (is_lighting_data(f))
            lighting.push_back(f);
        else if (!is_dm1_without_dtc(f))
            ADD_FAILURE() << "unexpected frame: " << describe(f);
    }

    // Nothing is broadcast during the 250 ms claim period.
    EXPECT_GE(lighting.front().time_us - claim.time_us, kClaimTimerUs) << describe(frames);
    EXPECT_LT(lighting.front().time_us - claim.time_us, 2 * kGenerousUs) << describe(frames);

    for (std::size_t i = 0; i < lighting.size(); ++i) {
        const BusFrame &f = lighting[i];
        EXPECT_EQ(f.frame.can_id, CAN_EFF_FLAG | 0x1CFE407FU) << describe(f);
        EXPECT_EQ(f.frame.can_dlc, 8) << describe(f);
        EXPECT_TRUE(
            std::all_of(f.frame.data, f.frame.data + 8, [](std::uint8_t b) { return b == 0; }))
            << "all lamps are off: " << describe(f);
        if (i == 0)
            continue;
        const Micros gap = f.time_us - lighting[i - 1].time_us;
        EXPECT_GT(gap, kBroadcastIntervalUs) << "frame " << i << "\n" << describe(lighting);
        EXPECT_LT(gap, kGenerousUs) << "frame " << i << "\n" << describe(lighting);
    }
}

TEST_F(StartUp, StatusLineShowsClaimingThenRunning)
{
    start_node();
    wait_running();
    ASSERT_TRUE(node.wait_output(
        [](const std::string &out, const std::string &) {
            return out.find("State: [2]") != std::string::npos &&
                   out.rfind('\r') > out.find("State: [2]");
        },
        kLongWait));
    const std::string out = node.out();
    EXPECT_EQ(out.rfind("Socket created\n", 0), 0U) << "stdout begins: " << out.substr(0, 80);
    const std::vector<std::string> lines = status_lines(out);
    ASSERT_FALSE(lines.empty());
    const std::string claiming = status_line({false, false, false, false}, 1, 127);
    const std::string running = status_line({false, false, false, false}, 2, 127);
    EXPECT_EQ(lines.front(), claiming);
    const auto first_running = std::find(lines.begin(), lines.end(), running);
    ASSERT_NE(first_running, lines.end());
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        EXPECT_EQ(*line, line < first_running ? claiming : running)
            << "status line " << (line - lines.begin()) << " of " << lines.size();
    }
    EXPECT_EQ(node.err(), "");
}

TEST_F(StartUp, LedOutputsStartAtTheOffDuty)
{
    start_node();
    wait_running();
    const std::size_t answer = sync(); // at least one full pass has run
    ASSERT_GT(answer, first_claim);
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE("channel " + std::to_string(n));
        const ChannelFiles &files = led_channels()[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(read_file(files.period), std::string("1000\0", 5));
        EXPECT_EQ(read_file(files.enable), "1");
        EXPECT_EQ(read_file(files.duty_cycle), std::string("10\0", 3));
        EXPECT_EQ(read_file(files.polarity), "") << "never written";
        EXPECT_EQ(read_file(files.pinmux_state), "") << "never written";
    }
}

} // namespace
} // namespace systest
