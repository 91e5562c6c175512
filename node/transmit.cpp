#include "node/transmit.h"

#include <cerrno>
#include <cstring>

#include "node/claim.h"
#include "node/console.h"

CanSendResult node_transmit(NodeIo &io, NodeClaim &claim, const can_frame &frame)
{
    const CanSendResult result = can_send(io.node_socket, frame);
    const int reason = errno;
    if (result == CAN_SEND_OK && io.transmit_refusing) {
        io.transmit_refusing = false;
        console_say(CONSOLE_INFO, "CAN transmit resumed");
        // claim_send clears this again when the frame that resumed is the claim.
        claim_send_again(claim);
    } else if (result == CAN_SEND_REFUSED && !io.transmit_refusing) {
        io.transmit_refusing = true;
        console_warn("CAN transmit refused: %s; holding claims, dropping Lighting Data",
                     std::strerror(reason));
    }
    errno = reason;
    return result;
}
