#include "j1939/address_claim.h"

#include <err.h>
#include <unistd.h>

#include "j1939/can_socket.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "node/node_globals.h"

namespace {

constexpr char EXHAUSTED_MESSAGE[] = "\nAddresses exhausted!\n";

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
        if (i < ADDRESS_TABLE_SIZE && table.entry[i] == 1) {
            table.entry[i] = 0;
            return static_cast<std::uint8_t>(i);
        }
        i = (i + 1) % ADDRESS_TABLE_SIZE;
    }
    return J1939_NULL_ADDRESS;
}

void send_claim_or_die(int socket)
{
    if (!send_claim_frame(socket))
        err(1, "could not sent claim for request");
}

} // namespace

AddressTable address_table_init()
{
    AddressTable table{};
    for (int a = FIRST_CLAIMABLE_ADDRESS; a <= LAST_CLAIMABLE_ADDRESS; a++)
        table.entry[a] = 1;
    if (source_address < ADDRESS_TABLE_SIZE)
        table.entry[source_address] = 0;
    return table;
}

bool send_claim_frame(int socket)
{
    claim_frame.can_id = (claim_frame.can_id & ~canid_t{0xFF}) | source_address | CAN_EFF_FLAG;
    name_to_data(node_name, claim_frame.data);
    switch (can_send(socket, claim_frame)) {
    case CAN_SEND_OK:
        claim_pending = false;
        return true;
    case CAN_SEND_REFUSED:
        claim_pending = true;
        return true;
    case CAN_SEND_FAILED:
        break;
    }
    return false;
}

bool send_pending_claim(int socket)
{
    return !claim_pending || send_claim_frame(socket);
}

void handle_address_claimed(std::uint8_t source, const std::uint8_t data[8], int socket,
                            AddressTable &table)
{
    const std::uint64_t name = name_from_data(data);

    if (source == source_address) {
        // Equal NAMEs count as our win.
        if (name < node_name) {
            source_address = address_table_take_next(table, source_address);
            if (source_address == J1939_NULL_ADDRESS) {
                node_state = NODE_CANNOT_CLAIM;
                (void)!write(STDERR_FILENO, EXHAUSTED_MESSAGE, sizeof EXHAUSTED_MESSAGE - 1);
            }
        }
        send_claim_or_die(socket);
        return;
    }

    // Someone of higher priority holds an address we might have moved to.
    if (address_is_claimable(source) && name < node_name)
        table.entry[source] = 0;
}

void answer_request(int socket, std::uint8_t destination)
{
    if (j1939_address_is_global(destination) || destination == source_address)
        send_claim_or_die(socket);
}
