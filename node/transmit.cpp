#include "node/transmit.h"

#include <cerrno>
#include <cstring>

#include "j1939/messages.h"
#include "lights/light_clock.h"
#include "node/console.h"
#include "node/node_globals.h"

CanSendResult node_transmit(const can_frame &frame)
{
    const CanSendResult result = can_send(node_socket, frame);
    const int reason = errno;
    if (result == CAN_SEND_OK && transmit_refusing) {
        transmit_refusing = false;
        console_warn("CAN transmit resumed");
        // A queue change can drop frames that the kernel reported sent: our claim goes out
        // once more (send_claim_frame clears this when the frame that resumed is the claim).
        claim_pending = true;
    } else if (result == CAN_SEND_REFUSED && !transmit_refusing) {
        transmit_refusing = true;
        console_warn("CAN transmit refused: %s; holding claims, dropping Lighting Data",
                     std::strerror(reason));
    }
    errno = reason;
    return result;
}

bool send_claim_frame()
{
    claim_frame = address_claimed_compose(node_name, source_address);
    switch (node_transmit(claim_frame)) {
    case CAN_SEND_OK:
        claim_pending = false;
        claim_sent = true;
        return true;
    case CAN_SEND_REFUSED:
        claim_pending = true;
        return true;
    case CAN_SEND_FAILED:
        break;
    }
    return false;
}

bool send_pending_claim()
{
    return !claim_pending || send_claim_frame();
}

void send_claim_or_die(const char *message)
{
    if (!send_claim_frame())
        console_fail(1, "%s", message);
}

bool node_pausing_after_move(std::int64_t now_us)
{
    return move_pause && !interval_elapsed(now_us, move_claim_us, MOVE_PAUSE_US);
}
