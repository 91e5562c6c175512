#include "node/node.h"

#include "lights/light_state.h"
#include "node/service.h"

void node_setup(Node &node, int socket, std::uint64_t name)
{
    node.node_socket = socket;
    lights_init(node.light_state);
    node.node_name = name;
    node.address_table = address_table_init(node.source_address, name);
    node.transport_senders = answer_senders_init();
    node.transport_receiver = transport_receiver_init(
        SERVICE_RECEIVED_PGNS, sizeof SERVICE_RECEIVED_PGNS / sizeof SERVICE_RECEIVED_PGNS[0]);
    node.dtc_table = dtc_table_init();
    node.random_state = claim_random_seed(name, 0);
}
