#include <gtest/gtest.h>

#include "j1939/identifier.h"

namespace {

struct IdCase {
    std::uint32_t id;
    std::uint8_t priority;
    std::uint32_t pgn;
    std::uint8_t destination;
    std::uint8_t source;
};

void PrintTo(const IdCase &c, std::ostream *os)
{
    *os << std::hex << "0x" << c.id;
}

class DecodeIdentifier : public testing::TestWithParam<IdCase> {};

TEST_P(DecodeIdentifier, SplitsIntoFields)
{
    const IdCase c = GetParam();
    const J1939Id got = decode_identifier(c.id);
    EXPECT_EQ(got.priority, c.priority);
    EXPECT_EQ(got.pgn, c.pgn);
    EXPECT_EQ(got.destination, c.destination);
    EXPECT_EQ(got.source, c.source);
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, DecodeIdentifier,
    testing::Values(IdCase{0x18EEFF7F, 6, 0xEE00, 255, 127}, // Address Claimed to all, from 127
                    IdCase{0x18EA7F21, 6, 0xEA00, 127, 33},  // Request to 127 from 33
                    IdCase{0x18FEF100, 6, 0xFEF1, 255, 0},   // CCVS: PDU2, destination is global
                    IdCase{0x19FEF100, 6, 0x1FEF1, 255, 0},  // DP set stays in the PGN
                    IdCase{0x1BFEF100, 6, 0x3FEF1, 255, 0},  // EDP and DP
                    IdCase{0x18EFFF00, 6, 0xEF00, 255,
                           0}, // PF 239 is still PDU1: PS is the destination
                    IdCase{0x18EF4200, 6, 0xEF00, 0x42, 0},    // ... whatever it holds
                    IdCase{0x18F04200, 6, 0xF042, 255, 0},     // PF 240 is PDU2: PS is in the PGN
                    IdCase{0x000007FF, 0, 0x0000, 0x07, 0xFF}, // an 11-bit identifier: PF 0, PGN 0
                    IdCase{0x1CFE4080, 7, 0xFE40, 255, 0x80},  // Lighting Data from 128
                    IdCase{0x1FFFFFFF, 7, 0x3FFFF, 255, 0xFF},
                    IdCase{0x00000000, 0, 0x0000, 0, 0}));

// Every identifier that decodes to its fields encodes back from them, with the EFF flag; a PDU1
// destination goes into PS, a PDU2 PGN keeps its own.
TEST_P(DecodeIdentifier, EncodesBackFromItsFields)
{
    const IdCase c = GetParam();
    const J1939Id fields{c.priority, c.pgn, c.destination, c.source};
    EXPECT_EQ(encode_identifier(fields), (c.id & J1939_ID_MASK) | CAN_EFF_FLAG);
}

TEST(EncodeIdentifier, PduTwoIgnoresTheDestination)
{
    EXPECT_EQ(encode_identifier({7, 0xFE40, 0x21, 0x7F}), 0x9CFE407Fu);
    EXPECT_EQ(encode_identifier({6, 0xEE00, 255, 0x80}), 0x98EEFF80u);
}

} // namespace
