#include "node/periodic_outputs.h"

#include <cstring>
#include <initializer_list>

#include "j1939/messages.h"
#include "lights/light_clock.h"
#include "lights/light_rules.h"
#include "node/claim.h"
#include "node/console.h"
#include "node/leds.h"
#include "node/notify.h"
#include "node/receive.h"
#include "node/service.h"
#include "node/status_line.h"
#include "node/transmit.h"

namespace {

constexpr std::int64_t NOT_DUE = INT64_MAX;

// Each step of a pass, and beside it when it next has work.

std::int64_t pending_claim_due_us(const NodeClaim &claim, std::int64_t now_us)
{
    return claim.claim_pending ? now_us + CLAIM_RETRY_US : NOT_DUE;
}

std::int64_t cannot_claim_due(const NodeClaim &claim)
{
    return claim.cannot_claim_answers > 0 ? claim.cannot_claim_due_us : NOT_DUE;
}

void lamp_rules_step(NodeLamps &lamps, std::int64_t now_us)
{
    lights_update_signals(lamps.light_state, now_us);
    lights_update(lamps.light_state, now_us);
}

// Written only when it changed, and only when standard output takes it at once. Under a
// service manager the line would go nowhere: it has the status text instead.
void status_line_step(NodeIo &io, const NodeClaim &claim, const NodeNotify &notify,
                      const std::uint8_t led[4])
{
    if (notify.managed)
        return;
    status_line_show(io.status_display, CONSOLE_OUT, led, claim.node_state, claim.source_address);
}

// The first pass after the claim timer fired moves the node from claiming to running.
std::int64_t node_state_due_us(const NodeClaim &claim, std::int64_t now_us)
{
    return claim.node_state == NODE_CLAIMING && claim.timer_expired ? now_us : NOT_DUE;
}

PassStatus lighting_data_step(Node &node, const std::uint8_t led[4], std::int64_t now_us)
{
    claim_pause_step(node.claim, now_us);
    if (!claim_may_send(node.claim, now_us))
        return PASS_GO_ON;
    if (!interval_elapsed(now_us, node.lamps.broadcast_timer, BROADCAST_INTERVAL_US))
        return PASS_GO_ON;
    if (node_transmit(node.io, node.claim, lighting_data_compose(led, node.claim.source_address)) ==
        CAN_SEND_FAILED)
        return pass_failure("could not sent initial request");
    node.lamps.broadcast_timer = monotonic_us();
    return PASS_GO_ON;
}

std::int64_t lighting_data_due_us(const NodeLamps &lamps, const NodeClaim &claim)
{
    if (claim.node_state != NODE_RUNNING)
        return NOT_DUE;
    const std::int64_t paced = interval_due_us(lamps.broadcast_timer, BROADCAST_INTERVAL_US);
    const std::int64_t after_move = interval_due_us(claim.move_claim_us, MOVE_PAUSE_US);
    return claim.move_pause && after_move > paced ? after_move : paced;
}

// Last, so that the ping says the whole pass ran.
void notify_step(Node &node, const std::uint8_t led[4], std::int64_t now_us)
{
    if (node.notify.fd < 0)
        return; // no service manager to tell: no readings to gather
    NotifyReadings readings{
        node.claim.node_state, node.claim.source_address, {}, 0, node.io.frame_log.written_entries};
    std::memcpy(readings.led, led, sizeof readings.led);
    for (const Dtc &dtc : node.service.dtc_table.channel)
        readings.active_dtcs += dtc.active ? 1 : 0;
    notify_pass(node.notify, readings, now_us);
}

} // namespace

PassStatus node_periodic_outputs(Node &node, std::int64_t now_us)
{
    receive_release_held(node.bus, node.claim, now_us);
    claim_defence_step(node.claim, now_us);
    if (const PassStatus status = claim_send_pending(node.claim, node.io); status.failure)
        return status;
    if (const PassStatus status = claim_cannot_claim_step(node.claim, node.io, now_us);
        status.failure)
        return status;
    lamp_rules_step(node.lamps, now_us);

    // The LEDs and the status line follow the lamps and the state: no time of their own.
    std::uint8_t led[4];
    std::memcpy(led, node.lamps.light_state.led, sizeof led);
    leds_refresh(node.lamps.pwm_channels, node.lamps.led_faults, led);
    status_line_step(node.io, node.claim, node.notify, led);

    if (node.claim.node_state == NODE_RUNNING) {
        if (const PassStatus status = lighting_data_step(node, led, now_us); status.failure)
            return status;
    } else {
        claim_timer_step(node.claim);
    }
    // After Lighting Data, which keeps its pacing whatever the transport sessions do.
    if (const PassStatus status = service_step(node, now_us); status.failure)
        return status;
    notify_step(node, led, now_us);
    return PASS_GO_ON;
}

std::int64_t node_next_wake_us(const Node &node, std::int64_t now_us)
{
    std::int64_t due = lights_next_due_us(node.lamps.light_state);
    for (const std::int64_t step_due :
         {receive_held_due_us(node.bus), claim_defence_due_us(node.claim),
          pending_claim_due_us(node.claim, now_us), cannot_claim_due(node.claim),
          node_state_due_us(node.claim, now_us), lighting_data_due_us(node.lamps, node.claim),
          service_due_us(node, now_us), notify_next_due_us(node.notify, now_us)})
        due = step_due < due ? step_due : due;
    return due;
}
