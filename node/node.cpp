#include "node/node.h"

#include "lights/light_state.h"
#include "node/claim.h"
#include "node/service.h"

void node_setup(Node &node, int socket, std::uint64_t name)
{
    node.io.node_socket = socket;
    lights_init(node.lamps.light_state);
    claim_init(node.claim, name);
    node.service.transport_senders = answer_senders_init();
    node.service.transport_receiver = transport_receiver_init(
        SERVICE_RECEIVED_PGNS, sizeof SERVICE_RECEIVED_PGNS / sizeof SERVICE_RECEIVED_PGNS[0]);
    node.service.dtc_table = dtc_table_init();
}
