/*
 * Holds the node's state as globals and puts it back to its start values. The initialisers and
 * node_globals_reset list the same values, so a changed start value has to be changed in both.
 */
#include "node/node_globals.h"

#include "node/periodic_outputs.h"
#include "pwm/pwm_channel.h"

std::uint64_t node_name = 0;
std::uint8_t source_address = NODE_START_ADDRESS;
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t claim_timer_expired = 0;
NodeState node_state = NODE_CLAIMING;
can_frame claim_frame = {};
bool claim_pending = false;

int node_socket = -1;
LightState light_state = {};
AddressTable address_table = {};
FrameLog frame_log = FRAME_LOG_CLOSED;
std::int64_t broadcast_timer = 0;
bool transmit_refusing = false;
bool same_name_reported = false;
bool claim_sent = false;
CanBusState bus_state = CAN_BUS_ERROR_ACTIVE;
bool move_pause = false;
std::int64_t move_claim_us = 0;

void node_globals_reset()
{
    node_name = 0;
    source_address = NODE_START_ADDRESS;
    stop_requested = 0;
    claim_timer_expired = 0;
    node_state = NODE_CLAIMING;
    claim_frame = {};
    claim_pending = false;

    node_socket = -1;
    light_state = {};
    address_table = {};
    frame_log_close(frame_log);
    broadcast_timer = 0;
    transmit_refusing = false;
    same_name_reported = false;
    claim_sent = false;
    bus_state = CAN_BUS_ERROR_ACTIVE;
    move_pause = false;
    move_claim_us = 0;
    status_display = {};
    pwm_close_all();
}

void node_setup(int socket, const FrameLog &log, std::uint64_t name)
{
    // Has to come first: it closes the log held until now, so after the assignment below it would
    // close the new one. It also puts back source_address, which the address table is built from.
    node_globals_reset();
    node_socket = socket;
    frame_log = log;
    lights_init(light_state);
    node_name = name;
    address_table = address_table_init(source_address);
}
