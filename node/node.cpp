#include "node/node.h"

#include "lights/light_state.h"
#include "node/claim.h"

void node_setup(Node &node, int socket, std::uint64_t name)
{
    node.io.node_socket = socket;
    lights_init(node.lamps.light_state);
    claim_init(node.claim, name);
    node.service.transport_sender = transport_sender_init();
    node.service.transport_receiver = transport_receiver_init();
    node.service.dtc_table = dtc_table_init();
}
