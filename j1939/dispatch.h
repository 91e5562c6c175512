// Routes one received frame by its PGN to the claim logic or the light inputs.
//
// Called by the receive loop once per frame read, after the frame-log entry, with the
// identifier's flag bits already cleared. Only can_id and data are read, whatever the length
// code says; every bit pattern is valid input and a PGN without a route is dropped.
#pragma once

#include <linux/can.h>

#include "j1939/address_claim.h"
#include "lights/light_state.h"

void dispatch_frame(const can_frame &frame, int socket, LightState &state, AddressTable &table);
