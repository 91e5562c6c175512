#include "j1939/dispatch.h"

#include "j1939/identifier.h"
#include "j1939/messages.h"

void dispatch_frame(const can_frame &frame, int socket, LightState &state, AddressTable &table)
{
    const J1939Id id = decode_identifier(frame.can_id);

    // The whole 18-bit PGN must match, so a set EDP or DP bit never routes.
    switch (id.pgn) {
    case PGN_CCVS:
        lights_on_ccvs(frame.data, state);
        break;
    case PGN_OEL:
        lights_on_oel(frame.data, state);
        break;
    case PGN_ADDRESS_CLAIMED:
        handle_address_claimed(id.source, frame.data, socket, table);
        break;
    case PGN_REQUEST:
        answer_request(socket, id.destination);
        break;
    default:
        break;
    }
}
