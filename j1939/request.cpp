#include "j1939/request.h"

#include "j1939/diagnostics.h"
#include "j1939/identification.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"

RequestAnswer answer_request(std::uint8_t own_address, bool running, std::uint8_t destination,
                             std::uint32_t pgn)
{
    const bool to_us = destination == own_address;
    if (!to_us && !j1939_address_is_global(destination))
        return REQUEST_IGNORED;
    if (pgn == PGN_ADDRESS_CLAIMED)
        return REQUEST_ANSWER_CLAIM;
    if (!running)
        return REQUEST_IGNORED;
    if (pgn == PGN_LIGHTING_DATA)
        return REQUEST_ANSWER_LIGHTING_DATA;
    switch (pgn) {
    case PGN_DM1:
    case PGN_DM2:
    case PGN_SOFTWARE_IDENTIFICATION:
    case PGN_ECU_IDENTIFICATION:
        return REQUEST_ANSWER_MESSAGE;
    case PGN_DM3:
        return REQUEST_ANSWER_CLEAR_DTCS;
    default:
        break;
    }
    // Only a Request to us for what we do not have is answered with a NACK; one to all is
    // answered by whoever has it.
    return to_us ? REQUEST_ANSWER_NACK : REQUEST_IGNORED;
}
