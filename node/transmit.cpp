#include "node/transmit.h"

#include <cerrno>
#include <cstring>

#include "j1939/messages.h"
#include "lights/light_clock.h"
#include "node/console.h"

CanSendResult node_transmit(Node &node, const can_frame &frame)
{
    const CanSendResult result = can_send(node.node_socket, frame);
    const int reason = errno;
    if (result == CAN_SEND_OK && node.transmit_refusing) {
        node.transmit_refusing = false;
        console_say(CONSOLE_INFO, "CAN transmit resumed");
        // A queue change can drop frames that the kernel reported sent: our claim goes out
        // once more (send_claim_frame clears this when the frame that resumed is the claim).
        node.claim_pending = true;
    } else if (result == CAN_SEND_REFUSED && !node.transmit_refusing) {
        node.transmit_refusing = true;
        console_warn("CAN transmit refused: %s; holding claims, dropping Lighting Data",
                     std::strerror(reason));
    }
    errno = reason;
    return result;
}

bool send_claim_frame(Node &node)
{
    const can_frame claim_frame = address_claimed_compose(node.node_name, node.source_address);
    switch (node_transmit(node, claim_frame)) {
    case CAN_SEND_OK:
        node.claim_pending = false;
        node.claim_sent = true;
        node.violation.claimed = true;
        node.violation.claim_us = monotonic_us();
        return true;
    case CAN_SEND_REFUSED:
        node.claim_pending = true;
        return true;
    case CAN_SEND_FAILED:
        break;
    }
    return false;
}

bool send_pending_claim(Node &node)
{
    return !node.claim_pending || send_claim_frame(node);
}

void send_claim_or_die(Node &node, const char *message)
{
    if (!send_claim_frame(node))
        console_fail(1, "%s", message);
}

bool node_pausing_after_move(const Node &node, std::int64_t now_us)
{
    return node.move_pause && !interval_elapsed(now_us, node.move_claim_us, MOVE_PAUSE_US);
}
