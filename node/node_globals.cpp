#include "node/node_globals.h"

#include "j1939/messages.h"

std::uint64_t node_name = 0;
std::uint8_t source_address = NODE_START_ADDRESS;
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t claim_timer_expired = 0;
int node_state = NODE_CLAIMING;
can_frame claim_frame = j1939_frame(ADDRESS_CLAIMED_ID_BASE);
bool claim_pending = false;

void node_globals_reset()
{
    node_name = 0;
    source_address = NODE_START_ADDRESS;
    stop_requested = 0;
    claim_timer_expired = 0;
    node_state = NODE_CLAIMING;
    claim_frame = j1939_frame(ADDRESS_CLAIMED_ID_BASE);
    claim_pending = false;
}
