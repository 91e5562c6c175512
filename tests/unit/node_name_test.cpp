#include <gtest/gtest.h>

#include "node/node_name.h"

namespace {

TEST(NodeNameParse, TakesSixteenHexDigitsWithAnOptionalPrefix)
{
    const struct {
        const char *text;
        std::uint64_t name;
    } good[] = {
        {"110409000C020040", 0x110409000C020040ULL},
        {"0x110409000c020041", 0x110409000C020041ULL},
        {"0X0000000000000000", 0},
        {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFULL},
    };
    for (const auto &c : good) {
        std::uint64_t name = 1;
        EXPECT_TRUE(node_name_parse(c.text, name)) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
    }
}

TEST(NodeNameParse, RefusesEverythingElse)
{
    for (const char *text :
         {"", "0x", "110409000C02004", "110409000C0200400", "110409000C02004G", " 110409000C020040",
          "110409000C020040 ", "-10409000C020040", "0x0x10409000C02004", "x110409000C020040"}) {
        std::uint64_t name = 42;
        EXPECT_FALSE(node_name_parse(text, name)) << '"' << text << '"';
        EXPECT_EQ(name, 42u) << "left alone";
    }
}

} // namespace
