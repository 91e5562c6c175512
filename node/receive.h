// The receive path: what the node does with one frame read from the bus.
#pragma once

#include <ctime>

#include <linux/can.h>

#include "node/node.h"

// What `node` does with one received frame, as read, at calendar time `received_at`. An error frame
// of the controller only reports the bus state (a line on standard error per change). Any other
// frame has its identifier's flag bits cleared, is logged, has its identifier decoded, and is
// routed by PGN to the claim logic, the Request answers or the lamp inputs; any frame but a
// claim also tells the claim logic that its source address is in use (from our own address it
// may ask for our claim again). Every bit pattern
// is valid input; a PGN without a route, a remote frame and a frame too short for its fields
// are only logged. An answer that cannot be written ends the process (status 1).
void dispatch_frame(Node &node, can_frame frame, std::time_t received_at);
