// The receive path: what the node does with one frame read from the bus.
#pragma once

#include <ctime>

#include <linux/can.h>

// One received frame, as read, at calendar time `received_at`: the identifier's flag bits are
// cleared, the frame is logged, its identifier decoded, and it is routed by PGN to the claim
// logic or the lamp inputs. Every bit pattern is valid input; a PGN without a route is only
// logged. A claim that cannot be written ends the process (status 1).
void dispatch_frame(can_frame frame, std::time_t received_at);
