#include <gtest/gtest.h>

#include "j1939/network_management.h"

namespace {

TEST(CommandedAddress, NameLeastSignificantByteFirstThenTheAddress)
{
    const struct {
        const char *what;
        std::uint8_t address;
        std::uint16_t length;
        bool decoded;
    } cases[] = {
        {"address 0", 0, 9, true},
        {"address 253", 253, 9, true},
        {"address 128", 128, 9, true},
        {"the null address", 254, 9, false},
        {"the global address", 255, 9, false},
        {"8 bytes", 128, 8, false},
        {"more than 9 bytes", 128, 20, true},
    };
    for (const auto &c : cases) {
        std::uint8_t data[20] = {0x40, 0x00, 0x02, 0x0C, 0x00, 0x09, 0x04, 0x11, c.address};
        CommandedAddress out{1, 2};
        EXPECT_EQ(commanded_address_decode(data, c.length, out), c.decoded) << c.what;
        if (c.decoded) {
            EXPECT_EQ(out.name, 0x110409000C020040ULL) << c.what;
            EXPECT_EQ(out.address, c.address) << c.what;
        } else {
            EXPECT_EQ(out.name, 1u) << c.what << ": untouched";
            EXPECT_EQ(out.address, 2) << c.what << ": untouched";
        }
    }
}

} // namespace
