/*
 * Checks the bytes of the software and ECU identification messages: star-terminated fields, the
 * replacement of characters that would break them, and the refusal of a buffer that is too small.
 * The encoders return the number of bytes written, or 0 when the text does not fit.
 */
#include <string>

#include <gtest/gtest.h>

#include "j1939/identification.h"

namespace {

// Takes the length because the encoded bytes are not read as a null-terminated string.
std::string as_text(const std::uint8_t *bytes, std::uint16_t n)
{
    return {reinterpret_cast<const char *>(bytes), n};
}

TEST(SoftwareIdentification, OneFieldNamingTheVersion)
{
    std::uint8_t out[IDENTIFICATION_MAX_BYTES];
    const std::uint16_t n = software_identification_encode("1.0.0", out, sizeof out);
    // One count byte, "lightnode " with 10, "1.0.0" with 5 and the star.
    ASSERT_EQ(n, 17);
    EXPECT_EQ(out[0], 1) << "number of fields";
    EXPECT_EQ(as_text(out + 1, n - 1), "lightnode 1.0.0*");
}

TEST(SoftwareIdentification, FitsOrSaysSo)
{
    std::uint8_t out[20];
    EXPECT_EQ(software_identification_encode("1.0.0", out, 17), 17);
    EXPECT_EQ(software_identification_encode("1.0.0", out, 16), 0);
    // An empty version still takes 1 + 10 + 1 bytes.
    EXPECT_EQ(software_identification_encode("", out, 12), 12);
}

TEST(EcuIdentification, FiveFieldsEachEndingInAStar)
{
    std::uint8_t out[IDENTIFICATION_MAX_BYTES];
    const std::uint16_t n =
        ecu_identification_encode(ecu_identification_builtin("0123abcd"), out, sizeof out);
    EXPECT_EQ(as_text(out, n), "LN-0001*0123abcd*body*lighting*lightnode*");
}

TEST(EcuIdentification, FieldsCannotEndEarlyOrCarryControlBytes)
{
    // A star inside a field would end it early. Replacement is byte for byte, so three bad bytes
    // give three underscores; an empty field keeps its star.
    const struct {
        const char *serial;
        const char *written;
    } cases[] = {
        {"", ""},
        {"a*b", "a_b"},
        {"tab\there", "tab_here"},
        {"\x7F\x80\xFF", "___"},
        {"ok 09-AZ~", "ok 09-AZ~"},
    };
    for (const auto &c : cases) {
        std::uint8_t out[IDENTIFICATION_MAX_BYTES];
        const EcuIdentification id{"P", c.serial, "L", "T", "M"};
        const std::uint16_t n = ecu_identification_encode(id, out, sizeof out);
        EXPECT_EQ(as_text(out, n), std::string("P*") + c.written + "*L*T*M*") << c.serial;
    }
}

TEST(EcuIdentification, FitsOrSaysSo)
{
    const EcuIdentification id{"P", "S", "L", "T", "M"};
    std::uint8_t out[10];
    // Five one-letter fields and five stars.
    EXPECT_EQ(ecu_identification_encode(id, out, 10), 10);
    EXPECT_EQ(ecu_identification_encode(id, out, 9), 0);
}

TEST(EcuIdentification, ALongSerialStillFits)
{
    const std::string serial(100, '7');
    std::uint8_t out[IDENTIFICATION_MAX_BYTES];
    EXPECT_GT(
        ecu_identification_encode(ecu_identification_builtin(serial.c_str()), out, sizeof out),
        100);
}

} // namespace
