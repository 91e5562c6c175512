#include <gtest/gtest.h>

#include "j1939/messages.h"

namespace {

TEST(Name, DataByteZeroIsLeastSignificant)
{
    const std::uint8_t ours[8] = {0x40, 0x00, 0x02, 0x0C, 0x00, 0x09, 0x04, 0x11};
    const std::uint8_t reversed[8] = {0x11, 0x04, 0x09, 0x00, 0x0C, 0x02, 0x00, 0x40};
    EXPECT_EQ(name_from_data(ours), 0x110409000C020040ULL);
    EXPECT_EQ(name_from_data(reversed), 0x4000020C00090411ULL);
}

TEST(Name, RoundTripsThroughData)
{
    for (std::uint64_t name :
         {0ULL, 0x110409000C020040ULL, 0xFFFFFFFFFFFFFFFFULL, 0x8000000000000001ULL}) {
        std::uint8_t data[8];
        name_to_data(name, data);
        EXPECT_EQ(name_from_data(data), name);
    }
    std::uint8_t data[8];
    name_to_data(0x110409000C020040ULL, data);
    EXPECT_EQ(data[0], 0x40);
    EXPECT_EQ(data[7], 0x11);
}

struct CcvsCase {
    std::uint8_t byte2, byte3, byte4;
    std::uint16_t speed;
    std::uint8_t lights_switch;
};

void PrintTo(const CcvsCase &c, std::ostream *os)
{
    *os << "speed " << c.speed << " switch " << int(c.lights_switch);
}

class Ccvs : public testing::TestWithParam<CcvsCase> {};

TEST_P(Ccvs, ReadsSpeedAndLightsSwitch)
{
    const CcvsCase c = GetParam();
    const std::uint8_t data[8] = {0xFF, 0xFF, c.byte2, c.byte3, c.byte4, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ccvs_speed(data), c.speed);
    EXPECT_EQ(ccvs_lights_switch(data), c.lights_switch);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Ccvs,
    testing::Values(CcvsCase{0x34, 0x12, 0x04, 0x1234, 1}, CcvsCase{0x00, 0x01, 0x08, 0x0100, 2},
                    CcvsCase{0xFF, 0xFF, 0x0C, 0xFFFF, 3},
                    CcvsCase{0x00, 0x00, 0xF3, 0x0000, 0}, // bits 0,1,4-7 ignored
                    CcvsCase{0x01, 0x00, 0xFF, 0x0001, 3}));

TEST(Oel, SignalCodeIsTheHighNibbleOfByteOne)
{
    const struct {
        std::uint8_t byte1, code;
    } cases[] = {{0x1F, 1}, {0xE0, 14}, {0x0F, 0}, {0xF0, 15}, {0x20, 2}};
    for (const auto &c : cases) {
        const std::uint8_t data[8] = {0xFF, c.byte1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(oel_signal_code(data), c.code) << "byte 1 = " << int(c.byte1);
    }
}

TEST(LightingData, LampBytesAndIdentifier)
{
    const std::uint8_t led[4] = {1, 0, 0, 1};
    const can_frame f = lighting_data_compose(led, 128);
    EXPECT_EQ(f.can_id, 0x9CFE4080u);
    EXPECT_EQ(f.len, 8);
    const std::uint8_t want[8] = {0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(f.data[i], want[i]) << "byte " << i;
    EXPECT_EQ(f.__pad, 0);
    EXPECT_EQ(f.__res0, 0);
    EXPECT_EQ(f.len8_dlc, 0);
}

TEST(LightingData, AnyNonZeroEntryIsOn)
{
    const std::uint8_t led[4] = {7, 1, 0x80, 0};
    const can_frame f = lighting_data_compose(led, 127);
    EXPECT_EQ(f.can_id, 0x9CFE407Fu);
    EXPECT_EQ(f.data[1], 0xFF);
    EXPECT_EQ(f.data[3], 0xFF);
    EXPECT_EQ(f.data[5], 0xFF);
    EXPECT_EQ(f.data[7], 0x00);
}

} // namespace
