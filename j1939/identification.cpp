/*
 * Builds both identification messages by appending to the caller's buffer at a shared write
 * position, which is checked against the capacity before each byte. The first byte that does not
 * fit stops the encoding and makes the result 0, though bytes written before it stay in the
 * buffer.
 */
#include "j1939/identification.h"

namespace {

constexpr std::uint8_t FIELD_END = '*';

// Appends `text` to out[at..capacity); false when it does not fit. `at` moves on.
bool put_text(const char *text, std::uint8_t *out, std::uint16_t capacity, std::uint16_t &at)
{
    for (const char *p = text; *p != '\0'; p++) {
        if (at >= capacity)
            return false;
        const auto c = static_cast<std::uint8_t>(*p);
        // Each byte is replaced by exactly one, so the length never changes: a two-byte UTF-8
        // letter becomes two '_'.
        out[at++] = (c == FIELD_END || c < 0x20 || c > 0x7E) ? '_' : c;
    }
    return true;
}

bool put_byte(std::uint8_t byte, std::uint8_t *out, std::uint16_t capacity, std::uint16_t &at)
{
    if (at >= capacity)
        return false;
    out[at++] = byte;
    return true;
}

} // namespace

std::uint16_t software_identification_encode(const char *version, std::uint8_t *out,
                                             std::uint16_t capacity)
{
    std::uint16_t at = 0;
    // The field count and the closing '*' must go through put_byte, since put_text would turn
    // either into '_'.
    const bool fits = put_byte(1, out, capacity, at) && put_text("lightnode ", out, capacity, at) &&
                      put_text(version, out, capacity, at) &&
                      put_byte(FIELD_END, out, capacity, at);
    return fits ? at : 0;
}

EcuIdentification ecu_identification_builtin(const char *serial_number)
{
    // Only the pointer is stored, so `serial_number` must outlive the returned struct.
    return EcuIdentification{ECU_PART_NUMBER, serial_number, ECU_LOCATION, ECU_TYPE,
                             ECU_MANUFACTURER};
}

std::uint16_t ecu_identification_encode(const EcuIdentification &id, std::uint8_t *out,
                                        std::uint16_t capacity)
{
    const char *const fields[] = {id.part_number, id.serial_number, id.location, id.type,
                                  id.manufacturer};
    std::uint16_t at = 0;
    // An empty field still writes its '*', which keeps the later fields in their places.
    for (const char *field : fields)
        if (!put_text(field, out, capacity, at) || !put_byte(FIELD_END, out, capacity, at))
            return 0;
    return at;
}
