#include "j1939/address_claim.h"

#include "j1939/identifier.h"

namespace {

bool address_is_claimable(std::uint8_t address)
{
    return address >= FIRST_CLAIMABLE_ADDRESS && address <= LAST_CLAIMABLE_ADDRESS;
}

// The first free entry from `start` on, wrapping from 253 to 0; 254 when there is none. 256
// probes from any start reach every entry.
std::uint8_t address_table_take_next(AddressTable &table, std::uint8_t start)
{
    unsigned i = start;
    for (int probe = 0; probe < 256; probe++) {
        if (i < ADDRESS_TABLE_SIZE && table.is_free[i]) {
            table.is_free[i] = false;
            return static_cast<std::uint8_t>(i);
        }
        i = (i + 1) % ADDRESS_TABLE_SIZE;
    }
    return J1939_NULL_ADDRESS;
}

} // namespace

AddressTable address_table_init(std::uint8_t own_address)
{
    AddressTable table{};
    for (int a = FIRST_CLAIMABLE_ADDRESS; a <= LAST_CLAIMABLE_ADDRESS; a++)
        table.is_free[a] = true;
    if (own_address < ADDRESS_TABLE_SIZE)
        table.is_free[own_address] = false;
    return table;
}

ClaimOutcome handle_address_claimed(std::uint8_t &own_address, std::uint64_t own_name,
                                    std::uint8_t claimer, std::uint64_t claimer_name,
                                    AddressTable &table)
{
    ClaimOutcome outcome{};
    if (j1939_address_is_null(claimer))
        return outcome;
    // Our own frames never come back to us, so this is another node with our NAME.
    if (claimer_name == own_name) {
        outcome.same_name = true;
        return outcome;
    }
    if (claimer == own_address) {
        if (claimer_name < own_name) {
            own_address = address_table_take_next(table, own_address);
            outcome.exhausted = j1939_address_is_null(own_address);
        }
        outcome.send_claim = true;
        return outcome;
    }

    // Someone of higher priority holds an address we might have moved to.
    if (address_is_claimable(claimer) && claimer_name < own_name)
        table.is_free[claimer] = false;
    return outcome;
}
