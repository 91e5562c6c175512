/*
 * Turns hexadecimal text into a 64-bit number, four bits a digit from the top, so that 1 and then
 * F give 0x1F.
 */
#include "node/node_name.h"

namespace {

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// By hand rather than strtoull, which takes signs, spaces and shorter numbers.
bool node_name_parse(const char *text, std::uint64_t &name)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    std::uint64_t value = 0;
    int digits = 0;
    for (; text[digits] != '\0'; digits++) {
        const int v = hex_digit_value(text[digits]);
        // A 17th digit is refused here, before the shift would push the first one out of the 64
        // bits.
        if (v < 0 || digits == 16)
            return false;
        value = value << 4 | static_cast<std::uint64_t>(v);
    }
    if (digits != 16)
        return false;
    name = value;
    return true;
}
