/*
 * Checks the bytes that dm_encode() makes of a table of trouble codes, and the times at which a
 * Dm1Schedule wants the next DM1 sent. The table tests change channels with dtc_set_failing() and
 * compare whole messages, for the active and the previously active list. The schedule tests use no
 * clock: they pass times in as numbers and report each sending with dm1_schedule_sent(), from
 * which the next due time follows.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "j1939/diagnostics.h"

namespace {

// The vector is as long as the returned count, so comparing it checks the message length as well
// as the bytes.
std::vector<std::uint8_t> encode(const DtcTable &table, DmList list)
{
    std::uint8_t out[DM_MAX_BYTES];
    const std::uint16_t n = dm_encode(table, list, out);
    EXPECT_LE(n, DM_MAX_BYTES);
    return {out, out + n};
}

struct Dm1Case {
    const char *what;
    // Indexed by channel from 0, so failing[0] is LED1.
    bool failing[DTC_CHANNELS];
    std::vector<std::uint8_t> bytes;
};

// GoogleTest finds this by the type's namespace and prints the case name instead of raw bytes.
void PrintTo(const Dm1Case &c, std::ostream *os)
{
    *os << c.what;
}

class Dm1Layout : public testing::TestWithParam<Dm1Case> {};

// Two lamp bytes, then four per code. One code makes 6 bytes, filled up with 0xFF to 8; two make
// 10 and four make 18, without filler. With no code, four zero bytes take the place of one.
TEST_P(Dm1Layout, LampsThenEachActiveDtc)
{
    const Dm1Case &c = GetParam();
    DtcTable table = dtc_table_init();
    for (int n = 0; n < DTC_CHANNELS; n++)
        dtc_set_failing(table, n, c.failing[n]);
    EXPECT_EQ(encode(table, DM_ACTIVE), c.bytes);
}

// LED n: SPN 520192 + n - 1 = 0x7F000 + n - 1, FMI 31: bytes 00+n-1 F0 FF, then the count.
INSTANTIATE_TEST_SUITE_P(
    Tables, Dm1Layout,
    testing::Values(
        Dm1Case{"none", {false, false, false, false}, {0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}},
        Dm1Case{"led1", {true, false, false, false}, {0x04, 0xFF, 0x00, 0xF0, 0xFF, 1, 0xFF, 0xFF}},
        Dm1Case{"led4", {false, false, false, true}, {0x04, 0xFF, 0x03, 0xF0, 0xFF, 1, 0xFF, 0xFF}},
        Dm1Case{"led2_and_led3",
                {false, true, true, false},
                {0x04, 0xFF, 0x01, 0xF0, 0xFF, 1, 0x02, 0xF0, 0xFF, 1}},
        Dm1Case{"all_four",
                {true, true, true, true},
                {0x04, 0xFF, 0x00, 0xF0, 0xFF, 1, 0x01, 0xF0, 0xFF, 1, 0x02, 0xF0, 0xFF, 1, 0x03,
                 0xF0, 0xFF, 1}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(DtcTable, OccurrenceCountsEachTimeItBecomesActiveUpTo126)
{
    DtcTable table = dtc_table_init();
    for (int i = 1; i <= 130; i++) {
        EXPECT_TRUE(dtc_set_failing(table, 2, true)) << i;
        EXPECT_FALSE(dtc_set_failing(table, 2, true)) << "still failing is no change";
        const auto bytes = encode(table, DM_ACTIVE);
        // Byte 5 is the count of the first code listed, after two lamp bytes and three of SPN and
        // FMI. It follows i up to 126 and stays there for rounds 127 to 130.
        EXPECT_EQ(bytes[5], std::min(i, 126)) << i;
        EXPECT_TRUE(dtc_set_failing(table, 2, false));
        EXPECT_FALSE(dtc_set_failing(table, 2, false));
    }
}

TEST(DtcTable, ChannelsOutOfRangeChangeNothing)
{
    DtcTable table = dtc_table_init();
    EXPECT_FALSE(dtc_set_failing(table, -1, true));
    // The valid channels are 0 to DTC_CHANNELS - 1, so this is the first one past the end.
    EXPECT_FALSE(dtc_set_failing(table, DTC_CHANNELS, true));
    EXPECT_EQ(encode(table, DM_ACTIVE),
              (std::vector<std::uint8_t>{0, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}));
}

TEST(DtcTable, Dm2ListsWhatWasActiveAndIsNot)
{
    DtcTable table = dtc_table_init();
    EXPECT_EQ(encode(table, DM_PREVIOUSLY_ACTIVE),
              (std::vector<std::uint8_t>{0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}));
    dtc_set_failing(table, 0, true);
    // LED2 becomes active twice and ends inactive, so DM2 shows it with a count of 2.
    dtc_set_failing(table, 1, true);
    dtc_set_failing(table, 1, false);
    dtc_set_failing(table, 1, true);
    dtc_set_failing(table, 1, false);
    // LED1 is active: in DM1, not DM2, and the amber lamp is on in both.
    EXPECT_EQ(encode(table, DM_PREVIOUSLY_ACTIVE),
              (std::vector<std::uint8_t>{0x04, 0xFF, 0x01, 0xF0, 0xFF, 2, 0xFF, 0xFF}));
    EXPECT_EQ(encode(table, DM_ACTIVE),
              (std::vector<std::uint8_t>{0x04, 0xFF, 0x00, 0xF0, 0xFF, 1, 0xFF, 0xFF}));
    // With nothing active the lamp goes off. LED1 now leads the list although it cleared last: the
    // order is by channel, not by time.
    dtc_set_failing(table, 0, false);
    EXPECT_EQ(encode(table, DM_PREVIOUSLY_ACTIVE),
              (std::vector<std::uint8_t>{0x00, 0xFF, 0x00, 0xF0, 0xFF, 1, 0x01, 0xF0, 0xFF, 2}));
}

TEST(DtcTable, Dm3ForgetsThePreviouslyActiveOnly)
{
    DtcTable table = dtc_table_init();
    dtc_set_failing(table, 0, true);
    dtc_set_failing(table, 0, false);
    dtc_set_failing(table, 0, true); // LED1 active, count 2
    dtc_set_failing(table, 3, true);
    dtc_set_failing(table, 3, false); // LED4 previously active
    // Drops LED4 with its count, but must leave LED1 alone, whose earlier occurrence is part of an
    // active code's count.
    dtc_clear_previously_active(table);
    EXPECT_EQ(encode(table, DM_PREVIOUSLY_ACTIVE),
              (std::vector<std::uint8_t>{0x04, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(encode(table, DM_ACTIVE),
              (std::vector<std::uint8_t>{0x04, 0xFF, 0x00, 0xF0, 0xFF, 2, 0xFF, 0xFF}));
    dtc_set_failing(table, 3, true);
    // Byte 9 is the count of the second code: 2 lamp bytes, 4 for LED1, then the fourth byte of
    // LED4.
    EXPECT_EQ(encode(table, DM_ACTIVE)[9], 1) << "LED4 counts from 1 again";
    dtc_set_failing(table, 0, false);
    EXPECT_EQ(encode(table, DM_PREVIOUSLY_ACTIVE)[5], 2) << "an active DTC keeps its count";
}

TEST(DtcTable, SpnIsNineteenBitsAcrossThreeBytes)
{
    // 520192 = 0x7F000: bits 16-18 are 111, in the top of byte 4 beside FMI 31.
    DtcTable table = dtc_table_init();
    dtc_set_failing(table, 1, true);
    const auto b = encode(table, DM_ACTIVE);
    // Low byte first, with the top three bits from byte 4. Channel 1 gives 01 F0 FF: 0x01 + 0xF000
    // + 0x70000 = 0x7F001, or 520193.
    const std::uint32_t spn = b[2] | b[3] << 8 | (b[4] >> 5) << 16;
    EXPECT_EQ(spn, DTC_LED_SPN_BASE + 1);
    EXPECT_EQ(b[4] & 0x1F, DTC_FMI_CONDITION_EXISTS);
    EXPECT_EQ(b[5] >> 7, 0) << "conversion method 0";
}

constexpr std::int64_t S = DM1_INTERVAL_US;
// A start other than zero, so that due times are seen to count from it.
constexpr std::int64_t T0 = 7000000;

TEST(Dm1Schedule, OnceASecondFromTheLastDm1)
{
    Dm1Schedule schedule = dm1_schedule_init(T0);
    EXPECT_EQ(dm1_schedule_due_us(schedule), T0);
    dm1_schedule_sent(schedule, T0 + 300);
    EXPECT_EQ(dm1_schedule_due_us(schedule), T0 + 300 + S);
    // Sent 20 us late, and the next due time moves by the same 20 us: the interval runs from the
    // actual sending, not from a fixed grid.
    dm1_schedule_sent(schedule, T0 + 300 + S + 20);
    EXPECT_EQ(dm1_schedule_due_us(schedule), T0 + 300 + 2 * S + 20);
}

TEST(Dm1Schedule, ChangesGoAtOnceButAtMostOnceASecond)
{
    // At each step's time the DM1s due before it have gone out; then the active set changes
    // (or not), and the next DM1 goes out at `goes_out`.
    const struct {
        // The sixth step shows what the limit counts. A periodic DM1 went out at T0 + 400000 + 4 *
        // S, only 50 ms earlier, yet the change goes at once because the last DM1 that carried a
        // change is three seconds old.
        std::int64_t at;
        bool change;
        std::int64_t goes_out;
    } steps[] = {
        {T0, false, T0},                                  // the first at once
        {T0 + 400000, true, T0 + 400000},                 // a change: at once
        {T0 + 500000, true, T0 + 400000 + S},             // another within that second waits
        {T0 + 600000, true, T0 + 400000 + S},             // and a third joins it
        {T0 + 500000 + S, false, T0 + 400000 + 2 * S},    // it went; periodic from there
        {T0 + 450000 + 4 * S, true, T0 + 450000 + 4 * S}, // quiet for long: at once again
        {T0 + 500000 + 4 * S, false, T0 + 450000 + 5 * S},
    };
    Dm1Schedule schedule = dm1_schedule_init(T0);
    std::int64_t now = T0;
    for (const auto &step : steps) {
        // Strictly before: a DM1 due exactly at the step is left for the step itself to judge.
        while (dm1_schedule_due_us(schedule) < step.at) {
            // A pending change can make the due time lie in the past. The larger of the two keeps
            // the sending times from running backwards.
            now = std::max(now, dm1_schedule_due_us(schedule));
            dm1_schedule_sent(schedule, now);
        }
        now = step.at;
        if (step.change)
            dm1_schedule_change(schedule);
        // A due time already past means the DM1 goes out now, at the step's own time.
        EXPECT_EQ(std::max(dm1_schedule_due_us(schedule), step.at), step.goes_out)
            << "at " << step.at - T0;
    }
}

TEST(Dm1Schedule, APeriodicDm1CarriesAPendingChange)
{
    Dm1Schedule schedule = dm1_schedule_init(T0);
    dm1_schedule_change(schedule);
    dm1_schedule_sent(schedule, T0); // carries the change
    dm1_schedule_sent(schedule, T0 + S);
    dm1_schedule_change(schedule);
    // The DM1 at T0 + S carried no change, so the second is counted from the one at T0 and is
    // already over. Counting from any DM1 would give T0 + 2 * S.
    EXPECT_EQ(dm1_schedule_due_us(schedule), T0 + S) << "a second since the last change sent";
    dm1_schedule_sent(schedule, T0 + S + 10);
    EXPECT_EQ(dm1_schedule_due_us(schedule), T0 + 2 * S + 10);
}

} // namespace
