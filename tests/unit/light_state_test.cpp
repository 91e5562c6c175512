#include <cstring>

#include <gtest/gtest.h>

#include "j1939/messages.h"
#include "lights/light_rules.h"
#include "lights/light_state.h"
#include "tests/unit/light_frames.h"
#include "tests/unit/scripted_clock.h"

namespace {

class LightInputs : public testing::Test {
protected:
    void SetUp() override
    {
        scripted_clock_set(5000, 7);
        lights_init(s);
    }
    void on_ccvs(std::uint8_t lights_switch, std::uint16_t speed)
    {
        lights_on_ccvs(s, lights_switch, speed);
    }
    LightState s{};
};

TEST_F(LightInputs, InitClearsEverythingAndStartsBothIntervalsAtStartUp)
{
    LightState dirty;
    std::memset(&dirty, 0xA5, sizeof dirty);
    scripted_clock_set(1000);
    lights_init(dirty);
    for (auto led : dirty.led)
        EXPECT_EQ(led, 0);
    EXPECT_EQ(dirty.flash_done, 0);
    EXPECT_EQ(dirty.lights_active, 0);
    EXPECT_EQ(dirty.flash_pending, 0);
    EXPECT_EQ(dirty.flash_count, 0);
    EXPECT_EQ(dirty.left_signal, 0);
    EXPECT_EQ(dirty.right_signal, 0);
    EXPECT_EQ(dirty.signal_code, 0);
    EXPECT_EQ(dirty.flash_timer, 1000);
    EXPECT_EQ(dirty.signal_timer, 1000);
}

struct CcvsCase {
    std::uint8_t lights_switch;
    std::uint16_t speed;
    std::uint8_t flash_done_before;
    std::uint8_t active_after, pending_after, done_after;
};

void PrintTo(const CcvsCase &c, std::ostream *os)
{
    *os << "switch " << int(c.lights_switch) << " speed " << c.speed << " done "
        << int(c.flash_done_before);
}

class CcvsTable : public LightInputs, public testing::WithParamInterface<CcvsCase> {};

TEST_P(CcvsTable, RecordsLightsAndStartsFlash)
{
    const CcvsCase c = GetParam();
    s.flash_done = c.flash_done_before;
    s.lights_active = c.flash_done_before; // Flashed implies lamps on
    on_ccvs(c.lights_switch, c.speed);
    EXPECT_EQ(s.lights_active, c.active_after);
    EXPECT_EQ(s.flash_pending, c.pending_after);
    EXPECT_EQ(s.flash_done, c.done_after);
    for (auto led : s.led)
        EXPECT_EQ(led, 0) << "inputs never touch the lamps";
}

INSTANTIATE_TEST_SUITE_P(Inputs, CcvsTable,
                         testing::Values(CcvsCase{0, 0, 0, 0, 0, 0}, CcvsCase{0, 500, 0, 0, 0, 0},
                                         CcvsCase{0, 500, 1, 0, 0, 0}, CcvsCase{1, 0, 0, 1, 0, 0},
                                         CcvsCase{2, 0, 1, 1, 0, 1}, CcvsCase{1, 1, 0, 1, 1, 0},
                                         CcvsCase{3, 0xFFFF, 0, 1, 1, 0},
                                         CcvsCase{1, 0x0100, 0, 1, 1, 0},
                                         CcvsCase{1, 500, 1, 1, 0, 1},
                                         CcvsCase{3, 500, 1, 1, 0, 1}));

TEST_F(LightInputs, ZeroSpeedDoesNotStopARunningFlash)
{
    on_ccvs(1, 100);
    on_ccvs(1, 0);
    EXPECT_EQ(s.flash_pending, 1);
}

TEST_F(LightInputs, SwitchingOffEndsAFlashAndAllowsANewOne)
{
    on_ccvs(1, 100);
    s.flash_count = 3;
    on_ccvs(0, 100);
    EXPECT_EQ(s.flash_pending, 0);
    EXPECT_EQ(s.lights_active, 0);
    EXPECT_EQ(s.flash_count, 3) << "the input only records; the count goes with the lamps";
    lights_apply(s);
    EXPECT_EQ(s.flash_count, 0);
    on_ccvs(1, 100);
    EXPECT_EQ(s.flash_pending, 1);
    EXPECT_EQ(s.flash_count, 0) << "the new sequence starts from its first toggle";
}

TEST_F(LightInputs, SpeedLaterStartsTheFlash)
{
    on_ccvs(1, 0);
    EXPECT_EQ(s.flash_pending, 0);
    on_ccvs(1, 30);
    EXPECT_EQ(s.flash_pending, 1);
}

TEST_F(LightInputs, OelStoresOnlyTheLatestCode)
{
    lights_on_oel(s, oel_signal_code(oel(1).data()));
    lights_on_oel(s, oel_signal_code(oel(14).data()));
    EXPECT_EQ(s.signal_code, 14);
    const Data8 low_nibble_only = {0, 0x0F, 0, 0, 0, 0, 0, 0};
    lights_on_oel(s, oel_signal_code(low_nibble_only.data()));
    EXPECT_EQ(s.signal_code, 0);
    EXPECT_EQ(s.lights_active, 0) << "OEL leaves the lamp switch alone";
}

} // namespace
