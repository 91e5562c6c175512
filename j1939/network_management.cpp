/*
 * Decodes a Commanded Address, checking the length before data[8] is read and filling the output
 * only after both checks pass.
 */
#include "j1939/network_management.h"

#include "j1939/identifier.h"
#include "j1939/messages.h"

bool commanded_address_decode(const std::uint8_t *data, std::uint16_t length, CommandedAddress &out)
{
    if (length < COMMANDED_ADDRESS_BYTES)
        return false;
    const std::uint8_t address = data[8];
    if (j1939_address_is_null(address) || j1939_address_is_global(address))
        return false;
    out.name = name_from_data(data);
    out.address = address;
    return true;
}
