// Every frame the node sends goes out here, on the node's socket.
#pragma once

#include <linux/can.h>

#include "can/can_socket.h"
#include "node/node.h"

// can_send on io.node_socket; errno as can_send left it.
// - The first refusal after a frame went through writes one line to standard error, and so
//   does the first frame that goes through after refusals: a full queue is reported once, not
//   once per frame (io.transmit_refusing tells which side we are on).
// - When refusals end, our claim is owed once more (claim_send_again): a queue change can drop
//   frames that the kernel reported sent.
CanSendResult node_transmit(NodeIo &io, NodeClaim &claim, const can_frame &frame);
